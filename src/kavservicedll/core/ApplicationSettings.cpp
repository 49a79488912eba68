/*
 * Reads and writes settings as registry values below HKEY_LOCAL_MACHINE. Each call opens its key
 * afresh through Locate, which turns a setting name into a key path and a value name. The typed
 * readers accept only their registry types, check sizes and reset their output first, so a failure
 * leaves a definite default; GetRaw hands back any type unchanged. The writers share Put, which
 * creates the key when it is missing and writes the given registry type. SettingTypeCode ties
 * registry types to the console's type codes.
 */
#include "kavservicedll/core/ApplicationSettings.h"

#include <array>
#include <cstring>
#include <limits>

#include "platform/registry.h"

namespace {

using plat::DWORD;
using plat::ERROR_MORE_DATA;
using plat::ERROR_SUCCESS;
namespace reg = plat::reg;

// A number setting may be stored as text; the reader takes 32 bytes, so 15 characters and the
// terminator, and no more.
constexpr size_t kDwordReadBytes = 32;
constexpr size_t kMaxDwordTextChars = 15;
// The first read of a text takes 64 bytes, or 32 units; a longer text is read again at its
// reported size.
constexpr DWORD kFirstStringReadBytes = 64;

// The text of REG_SZ bytes: the UTF-16 units before the first NUL, as a reader of a
// zero-filled buffer sees it.
std::u16string TextBefore(const char16_t* units, size_t count) {
    // count bounds the scan, so bytes stored with no NUL still end at the end of the buffer.
    size_t length = 0;
    while (length < count && units[length] != u'\0') ++length;
    return std::u16string(units, length);
}

}  // namespace

// REG_EXPAND_SZ shares the string code with REG_SZ.
std::optional<DWORD> SettingTypeCode(DWORD registryType) {
    switch (registryType) {
        case reg::REG_DWORD:
            return kSettingTypeDword;
        case reg::REG_QWORD:
            return kSettingTypeQword;
        case reg::REG_SZ:
        case reg::REG_EXPAND_SZ:
            return kSettingTypeString;
        case reg::REG_BINARY:
            return kSettingTypeBinary;
        default:
            return std::nullopt;
    }
}

ApplicationSettings& ApplicationSettings::Instance() {
    static ApplicationSettings instance;
    return instance;
}

ApplicationSettings::Location ApplicationSettings::Locate(std::u16string_view name) const {
    // A plain name is a value directly under the base key.
    Location location{basePath_, std::u16string(name)};
    // The last backslash splits the name: "Notifications\\Enabled" addresses value "Enabled" in
    // key base + "\\Notifications", and "a\\b\\c" addresses value "c" in subkey "a\\b".
    const size_t slash = name.rfind(u'\\');
    if (slash == std::u16string_view::npos) return location;
    // A separator is added only when the base path lacks a trailing one.
    if (location.keyPath.empty() || location.keyPath.back() != u'\\') location.keyPath += u'\\';
    location.keyPath.append(name.substr(0, slash));
    location.valueName = name.substr(slash + 1);
    return location;
}

bool ApplicationSettings::GetDword(std::u16string_view name, DWORD& value) const {
    value = 0;
    const Location at = Locate(name);
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, at.keyPath, key) != ERROR_SUCCESS) return false;
    // Zero-filled, so a REG_DWORD shorter than 4 bytes reads with zero high bytes.
    std::array<char16_t, kDwordReadBytes / sizeof(char16_t)> buffer{};
    DWORD size = kDwordReadBytes;
    DWORD type = reg::REG_NONE;
    // Any result but success, including a value larger than 32 bytes, gives false.
    if (key.QueryValue(at.valueName, &type, buffer.data(), &size) != ERROR_SUCCESS) return false;
    if (type == reg::REG_DWORD) {
        std::memcpy(&value, buffer.data(), sizeof value);
        return true;
    }
    if (type != reg::REG_SZ) return false;
    // size is the stored byte count; the division drops an odd byte.
    const std::u16string text = TextBefore(buffer.data(), size / sizeof(char16_t));
    // 16 stored units with no NUL give 16 characters and are refused here.
    if (text.size() > kMaxDwordTextChars) return false;
    DWORD number = 0;
    for (const char16_t ch : text) {
        // Digits are read only up to the first other character: "12ab" gives 12.
        if (ch < u'0' || ch > u'9') break;
        const DWORD digit = ch - u'0';
        // Overflow saturates: after "429496729" the digit 6 would pass the limit, since 429496729
        // > (4294967295 - 6) / 10 = 429496728, so "4294967296" reads as 4294967295.
        if (number > (std::numeric_limits<DWORD>::max() - digit) / 10) {
            number = std::numeric_limits<DWORD>::max();
            break;
        }
        number = number * 10 + digit;
    }
    // 0 cannot be told apart from no number, so "0", "abc" and an empty text all fail.
    if (number == 0) return false;
    value = number;
    return true;
}

bool ApplicationSettings::GetQword(std::u16string_view name, std::uint64_t& value) const {
    value = 0;
    const Location at = Locate(name);
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, at.keyPath, key) != ERROR_SUCCESS) return false;
    std::uint64_t stored = 0;
    DWORD size = sizeof stored;
    DWORD type = reg::REG_NONE;
    if (key.QueryValue(at.valueName, &type, &stored, &size) != ERROR_SUCCESS) return false;
    // Both the type and an exact 8-byte size are required.
    if (type != reg::REG_QWORD || size != sizeof stored) return false;
    value = stored;
    return true;
}

bool ApplicationSettings::GetString(std::u16string_view name, std::u16string& text) const {
    text.clear();
    const Location at = Locate(name);
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, at.keyPath, key) != ERROR_SUCCESS) return false;
    std::vector<char16_t> buffer(kFirstStringReadBytes / sizeof(char16_t));
    DWORD size = kFirstStringReadBytes;
    DWORD type = reg::REG_NONE;
    plat::WinError error = key.QueryValue(at.valueName, &type, buffer.data(), &size);
    // On ERROR_MORE_DATA, size holds the stored byte count, and the second read uses it.
    if (error == ERROR_MORE_DATA) {
        // Room for a terminator that a text stored without its NUL lacks.
        size += sizeof(char16_t);
        // (size + 1) / 2 rounds an odd count up: 101 stored bytes become 103, read into 52 units
        // (104 bytes).
        buffer.assign((size + 1) / sizeof(char16_t), u'\0');
        error = key.QueryValue(at.valueName, &type, buffer.data(), &size);
    }
    // REG_EXPAND_SZ is refused here, though GetRaw and SettingTypeCode take it; a value that grew
    // between the two reads also fails.
    if (error != ERROR_SUCCESS || type != reg::REG_SZ) return false;
    text = TextBefore(buffer.data(), size / sizeof(char16_t));
    return true;
}

bool ApplicationSettings::GetRaw(std::u16string_view name, std::vector<std::uint8_t>& bytes,
                                 DWORD& registryType) const {
    const Location at = Locate(name);
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, at.keyPath, key) != ERROR_SUCCESS) return false;
    reg::Value value;
    if (key.QueryValue(at.valueName, value) != ERROR_SUCCESS) return false;
    // Reached only on success; after either failure above, bytes and registryType keep what the
    // caller passed.
    bytes = std::move(value.data);
    registryType = value.type;
    return true;
}

bool ApplicationSettings::Put(std::u16string_view name, DWORD type, const void* data,
                              size_t size) const {
    // The registry takes a DWORD size, so larger data is refused before the cast could cut it.
    if (size > std::numeric_limits<DWORD>::max()) return false;
    const Location at = Locate(name);
    reg::Key key;
    // Create opens the key or makes it, including the subkeys of a name with a backslash.
    if (reg::Key::Create(reg::Hive::LocalMachine, at.keyPath, key) != ERROR_SUCCESS) return false;
    return key.SetValue(at.valueName, type, data, static_cast<DWORD>(size)) == ERROR_SUCCESS;
}

bool ApplicationSettings::PutDword(std::u16string_view name, DWORD value) const {
    return Put(name, reg::REG_DWORD, &value, sizeof value);
}

bool ApplicationSettings::PutQword(std::u16string_view name, std::uint64_t value) const {
    return Put(name, reg::REG_QWORD, &value, sizeof value);
}

bool ApplicationSettings::PutString(std::u16string_view name, std::u16string_view text) const {
    // The size counts UTF-16 units of 2 bytes each, with no terminator added: "abc" stores 6
    // bytes.
    return Put(name, reg::REG_SZ, text.data(), text.size() * sizeof(char16_t));
}

bool ApplicationSettings::PutBinary(std::u16string_view name,
                                    std::span<const std::uint8_t> bytes) const {
    return Put(name, reg::REG_BINARY, bytes.data(), bytes.size());
}

bool ApplicationSettings::Remove(std::u16string_view name) const {
    const Location at = Locate(name);
    reg::Key key;
    // Create rather than Open, so a missing key is made before the delete fails on the absent
    // value.
    if (reg::Key::Create(reg::Hive::LocalMachine, at.keyPath, key) != ERROR_SUCCESS) return false;
    return key.DeleteValue(at.valueName) == ERROR_SUCCESS;
}
