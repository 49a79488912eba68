/*
 * Tests the settings store's typed reads, writes and removals against values written straight into
 * the temporary machine's registry under the base key, and reads writes back past the store to see
 * where they landed. One table-driven test seeds each case with the fixture's Store helper, then
 * runs a formatter that turns the call's success flag and output into one comparable string. The
 * formatters preset their outputs with marker values, so the expected text also shows that a
 * failed read zeroes or empties the output. A second test checks how backslashes in a name split
 * it into subkey and value name.
 */
#include "kavservicedll/core/ApplicationSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "support/temp_machine.h"

namespace {

using plat::DWORD;
namespace reg = plat::reg;

// Every name the tests pass is relative to this key under the local machine hive; Store and the
// direct reads build their paths from it.
constexpr char16_t kBase[] = u"SOFTWARE\\Kestrova\\QOR";

// UTF-16 registry data, with or without a trailing NUL; u"ab" with the terminator is 6 bytes,
// which the raw text case expects.
std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text, bool terminator) {
    return reg::DataFromString(text, terminator);
}

// Lowest byte first, cut to `bytes` bytes: Le(7, 4) is 07 00 00 00, so Le(7, 4) under REG_QWORD
// makes the short qword case.
std::vector<std::uint8_t> Le(std::uint64_t value, size_t bytes) {
    std::vector<std::uint8_t> data;
    for (size_t i = 0; i < bytes; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return data;
}

// A value as the installer or the console would have left it, written past the store.
struct Stored {
    // Written as given, so a case can pair any type with any byte length.
    DWORD type;
    std::vector<std::uint8_t> bytes;
};

// Lets a test see whether an operation created a key as a side effect.
bool KeyExists(std::u16string_view subkey) {
    reg::Key key;
    return reg::Key::Open(reg::Hive::LocalMachine, subkey, key) == plat::ERROR_SUCCESS;
}

// Goes through the platform registry calls, not ApplicationSettings, so a write can be checked at
// its real key and value name; nullopt when the key or the value cannot be read.
std::optional<Stored> ReadPastTheStore(std::u16string_view subkey, std::u16string_view name) {
    reg::Key key;
    reg::Value value;
    if (reg::Key::Open(reg::Hive::LocalMachine, subkey, key) != plat::ERROR_SUCCESS ||
        key.QueryValue(name, value) != plat::ERROR_SUCCESS)
        return std::nullopt;
    return Stored{value.type, value.data};
}

// What an operation returned, in one comparable text.
std::string Dword(const ApplicationSettings& s, std::u16string_view name) {
    // Marker value: the "false 0" expectations prove a failed GetDword overwrites it with 0.
    DWORD value = 0xCCCCCCCC;
    const bool ok = s.GetDword(name, value);
    return (ok ? "true " : "false ") + std::to_string(value);
}

std::string Qword(const ApplicationSettings& s, std::u16string_view name) {
    // Marker value; failed reads are expected to leave 0 here instead.
    std::uint64_t value = 0xCCCCCCCCCCCCCCCC;
    const bool ok = s.GetQword(name, value);
    return (ok ? "true " : "false ") + std::to_string(value);
}

std::string String(const ApplicationSettings& s, std::u16string_view name) {
    // A failed GetString is expected to empty this, giving "false ''".
    std::u16string text = u"stale";
    const bool ok = s.GetString(name, text);
    return (ok ? "true '" : "false '") + plat::text::ToUtf8(text) + "'";
}

// Reports the stored type, byte count and SettingTypeCode mapping; REG_MULTI_SZ maps to no code,
// printed as "none".
std::string Raw(const ApplicationSettings& s, std::u16string_view name) {
    std::vector<std::uint8_t> bytes;
    DWORD type = reg::REG_NONE;
    if (!s.GetRaw(name, bytes, type)) return "false";
    const std::optional<DWORD> code = SettingTypeCode(type);
    return "true type " + std::to_string(type) + " bytes " + std::to_string(bytes.size()) +
           " code " + (code ? std::to_string(*code) : "none");
}

class SettingsTest : public ::testing::Test {
protected:
    // Splits at the last backslash: "Notifications\\X" writes value X in the Notifications subkey
    // of the base key. The key is created if absent, and a failed ASSERT here returns only from
    // this helper.
    void Store(std::u16string_view name, const Stored& stored) {
        const size_t slash = name.rfind(u'\\');
        std::u16string subkey = kBase;
        std::u16string_view valueName = name;
        if (slash != std::u16string_view::npos) {
            subkey += u"\\" + std::u16string(name.substr(0, slash));
            valueName = name.substr(slash + 1);
        }
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, subkey, key), plat::ERROR_SUCCESS);
        ASSERT_EQ(key.SetValue(valueName, stored.type, stored.bytes.data(),
                               static_cast<DWORD>(stored.bytes.size())),
                  plat::ERROR_SUCCESS);
    }

    // Members initialise in declaration order, so machine_ exists before the settings singleton is
    // fetched.
    TempMachine machine_;
    const ApplicationSettings& settings_ = ApplicationSettings::Instance();
};

// All cases share one registry, so each uses its own value name and earlier cases cannot satisfy
// later ones.
TEST_F(SettingsTest, TypedReadsWritesAndRemovalFollowTheStoredType) {
    // 20 characters, 42 bytes with the terminator; the dword read is expected to reject it.
    const std::u16string text20 = u"12345678901234567890";
    // 200 bytes with no terminator, to check a long text comes back whole.
    const std::u16string text100(100, u'x');
    // 66 bytes with the terminator; the case checks it is not cut short.
    const std::u16string text32(32, u'y');
    // A case names its value, optionally seeds it (nullopt leaves it absent), and compares the
    // call's text with the expected one.
    struct Case {
        const char* what;
        std::u16string name;
        std::optional<Stored> stored;
        std::function<std::string(const ApplicationSettings&, std::u16string_view)> call;
        std::string expected;
    };
    // The dword text cases pin down the fallback: leading digits are parsed ("12abc" gives 12), a
    // result of 0 or no digits fails, 15 digits plus terminator (32 bytes) pass while 16 digits
    // without terminator (also 32 bytes) fail, and only REG_SZ is parsed.
    const std::vector<Case> cases = {
        {"dword", u"d.dword", Stored{reg::REG_DWORD, Le(7, 4)}, Dword, "true 7"},
        {"dword of the highest value", u"d.max", Stored{reg::REG_DWORD, Le(0xFFFFFFFF, 4)}, Dword,
         "true 4294967295"},
        {"text 0 as a dword", u"d.text0", Stored{reg::REG_SZ, Utf16Bytes(u"0", true)}, Dword,
         "false 0"},
        {"text 12abc as a dword", u"d.text12abc", Stored{reg::REG_SZ, Utf16Bytes(u"12abc", true)},
         Dword, "true 12"},
        {"text without terminator as a dword", u"d.bare",
         Stored{reg::REG_SZ, Utf16Bytes(u"42", false)}, Dword, "true 42"},
        {"text of 15 characters as a dword", u"d.text15",
         Stored{reg::REG_SZ, Utf16Bytes(u"000000000000042", true)}, Dword, "true 42"},
        {"text of 16 characters filling the 32 bytes as a dword", u"d.text16",
         Stored{reg::REG_SZ, Utf16Bytes(u"0000000000000042", false)}, Dword, "false 0"},
        {"text of 20 characters as a dword", u"d.text20",
         Stored{reg::REG_SZ, Utf16Bytes(text20, true)}, Dword, "false 0"},
        {"text without leading digits as a dword", u"d.letters",
         Stored{reg::REG_SZ, Utf16Bytes(u"abc", true)}, Dword, "false 0"},
        {"expandable text as a dword", u"d.expand",
         Stored{reg::REG_EXPAND_SZ, Utf16Bytes(u"5", true)}, Dword, "false 0"},
        {"qword as a dword", u"d.qword", Stored{reg::REG_QWORD, Le(5, 8)}, Dword, "false 0"},
        {"missing dword", u"d.missing", std::nullopt, Dword, "false 0"},
        {"dword in a missing key", u"NoSuchKey\\d", std::nullopt, Dword, "false 0"},

        {"qword", u"q.qword", Stored{reg::REG_QWORD, Le(0x1122334455667788, 8)}, Qword,
         "true 1234605616436508552"},
        {"dword as a qword", u"q.dword", Stored{reg::REG_DWORD, Le(7, 4)}, Qword, "false 0"},
        {"short qword", u"q.short", Stored{reg::REG_QWORD, Le(7, 4)}, Qword, "false 0"},
        {"missing qword", u"q.missing", std::nullopt, Qword, "false 0"},

        {"text", u"s.short", Stored{reg::REG_SZ, Utf16Bytes(u"C:\\Shadow", true)}, String,
         "true 'C:\\Shadow'"},
        {"text without terminator", u"s.bare", Stored{reg::REG_SZ, Utf16Bytes(u"abc", false)},
         String, "true 'abc'"},
        {"text just over the first read", u"s.32", Stored{reg::REG_SZ, Utf16Bytes(text32, true)},
         String, "true '" + std::string(32, 'y') + "'"},
        {"long text without terminator", u"s.100", Stored{reg::REG_SZ, Utf16Bytes(text100, false)},
         String, "true '" + std::string(100, 'x') + "'"},
        {"empty text", u"s.empty", Stored{reg::REG_SZ, {}}, String, "true ''"},
        {"expandable text as a string", u"s.expand",
         Stored{reg::REG_EXPAND_SZ, Utf16Bytes(u"%TEMP%", true)}, String, "false ''"},
        {"dword as a string", u"s.dword", Stored{reg::REG_DWORD, Le(7, 4)}, String, "false ''"},
        {"missing string", u"s.missing", std::nullopt, String, "false ''"},

        {"raw text keeps its terminator", u"r.sz", Stored{reg::REG_SZ, Utf16Bytes(u"ab", true)},
         Raw, "true type 1 bytes 6 code 10"},
        {"raw expandable text", u"r.expand", Stored{reg::REG_EXPAND_SZ, Utf16Bytes(u"%x%", true)},
         Raw, "true type 2 bytes 8 code 10"},
        {"raw dword", u"r.dword", Stored{reg::REG_DWORD, Le(1, 4)}, Raw,
         "true type 4 bytes 4 code 3"},
        {"raw qword", u"r.qword", Stored{reg::REG_QWORD, Le(1, 8)}, Raw,
         "true type 11 bytes 8 code 5"},
        {"raw binary", u"r.binary", Stored{reg::REG_BINARY, std::vector<std::uint8_t>(300, 0xAB)},
         Raw, "true type 3 bytes 300 code 12"},
        {"multi-string exists without a type code", u"r.multi",
         Stored{reg::REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0}}, Raw, "true type 7 bytes 6 code none"},
        {"missing raw", u"r.missing", std::nullopt, Raw, "false"},

        {"put string then read it", u"p.string", std::nullopt,
         [](const ApplicationSettings& s, std::u16string_view name) {
             // The expected 32 bytes are the 16 characters times two, so PutString writes no
             // terminator, yet GetString still reads the text back whole.
             const bool put = s.PutString(name, u"mail.example.com");
             const std::string raw = Raw(s, name);
             return std::string(put ? "put " : "failed ") + raw + ", " + String(s, name);
         },
         "put true type 1 bytes 32 code 10, true 'mail.example.com'"},
        {"put dword over a text", u"p.dword", Stored{reg::REG_SZ, Utf16Bytes(u"9", true)},
         [](const ApplicationSettings& s, std::u16string_view name) {
             // Replaces the REG_SZ "9" with a 4-byte REG_DWORD; a stored dword of 0 reads as true,
             // unlike the text "0".
             const bool put = s.PutDword(name, 0);
             const std::string raw = Raw(s, name);
             return std::string(put ? "put " : "failed ") + raw + ", " + Dword(s, name);
         },
         "put true type 4 bytes 4 code 3, true 0"},
        {"put qword", u"p.qword", std::nullopt,
         [](const ApplicationSettings& s, std::u16string_view name) {
             const bool put = s.PutQword(name, 1709780709);
             return std::string(put ? "put " : "failed ") + Qword(s, name);
         },
         "put true 1709780709"},
        {"put binary into the Notifications subkey", u"Notifications\\X", std::nullopt,
         [](const ApplicationSettings& s, std::u16string_view name) {
             // A name with a subkey must land in that subkey, checked by reading the registry
             // directly.
             const std::uint8_t bytes[] = {0, 1, 2, 0xFF};
             const bool put = s.PutBinary(name, bytes);
             const auto direct = ReadPastTheStore(u"SOFTWARE\\Kestrova\\QOR\\Notifications", u"X");
             return std::string(put ? "put " : "failed ") + Raw(s, name) +
                    (direct && direct->bytes == std::vector<std::uint8_t>(bytes, bytes + 4)
                         ? ", in the subkey"
                         : ", not in the subkey");
         },
         "put true type 3 bytes 4 code 12, in the subkey"},
        {"remove an existing value", u"x.present", Stored{reg::REG_DWORD, Le(1, 4)},
         [](const ApplicationSettings& s, std::u16string_view name) {
             // After removal the raw read fails, so the value is gone, not emptied.
             const bool removed = s.Remove(name);
             return std::string(removed ? "removed " : "kept ") + Raw(s, name);
         },
         "removed false"},
        {"remove a missing value creates its key", u"Fresh\\gone", std::nullopt,
         [](const ApplicationSettings& s, std::u16string_view name) {
             // Removing an absent value reports false yet leaves the key Fresh created.
             const bool removed = s.Remove(name);
             return std::string(removed ? "removed" : "not removed") +
                    (KeyExists(u"SOFTWARE\\Kestrova\\QOR\\Fresh") ? ", key made" : ", no key");
         },
         "not removed, key made"},
    };
    // Store runs only for seeded cases; the trace labels a failure with the case's description.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stored) Store(c.name, *c.stored);
        EXPECT_EQ(c.call(settings_, c.name), c.expected);
    }
}

// Only the last backslash splits: "a\\b\\c" is value c in subkey a\\b, a leading backslash leaves
// the base key, and a trailing one addresses the unnamed value of the subkey.
TEST_F(SettingsTest, ANameWithBackslashesAddressesASubkeyOfTheBaseKey) {
    const struct {
        const char16_t* name;
        const char16_t* key;
        const char16_t* valueName;
    } cases[] = {
        {u"mode.tracing", u"SOFTWARE\\Kestrova\\QOR", u"mode.tracing"},
        {u"Notifications\\SmtpServer", u"SOFTWARE\\Kestrova\\QOR\\Notifications", u"SmtpServer"},
        {u"a\\b\\c", u"SOFTWARE\\Kestrova\\QOR\\a\\b", u"c"},
        {u"\\leading", u"SOFTWARE\\Kestrova\\QOR", u"leading"},
        {u"Trailing\\", u"SOFTWARE\\Kestrova\\QOR\\Trailing", u""},
    };
    // Incremented before each write, so each case stores a new number (2, 3, ...) and a value left
    // by an earlier case cannot pass.
    DWORD value = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(plat::text::ToUtf8(c.name));
        ASSERT_TRUE(settings_.PutDword(c.name, ++value));
        const std::optional<Stored> direct = ReadPastTheStore(c.key, c.valueName);
        ASSERT_TRUE(direct.has_value());
        EXPECT_EQ(direct->bytes, Le(value, 4));
        DWORD read = 0;
        EXPECT_TRUE(settings_.GetDword(c.name, read));
        EXPECT_EQ(read, value);
    }
    // The subkey part is not a value of the base key.
    EXPECT_FALSE(ReadPastTheStore(kBase, u"Notifications\\SmtpServer"));
}

}  // namespace
