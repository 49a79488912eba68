// The rights list: how well a row fits a device, which right FindRight gives under the modes,
// the load from `thrusted` with its log dump and rights hash, and the console's text.
#include "kavservicedll/policy/RightsList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavservicedll/events/FileHashing.h"
#include "kavservicedll/policy/RightsText.h"
#include "rights_list_test_support.h"

namespace {

using namespace rightstest;
using testing::ElementsAre;
using testing::IsEmpty;

// The device type the USB rows use. The type-only case below scores 1 against it with an entry of
// type code 1, so type code 1 in these tables matches this device.
constexpr DeviceType kUsb = device_type::kUsbStorage;

// ---- MatchScore ----

TEST(MatchScoreTest, CountsTypeVendorProductAndSerialAndQuadruplesClassEntries) {
    // Every case is scored against this one device. A zero vendor, product or empty serial in an
    // entry is a wildcard that adds nothing. A non-zero field that differs from the device gives 0
    // at once.
    const TestDevice device(kUsb, 0x0951, 0x1666, "AbC123");
    struct Case {
        const char* name;
        RightEntry entry;
        int score;
    };
    // Traced, a match adds 1 each for type, vendor, product and serial. "product without vendor"
    // is type plus product, so 2. A class entry is one whose file types are exactly "class", with
    // no case folding or trimming, and its count is multiplied by 4: type, vendor and product give
    // 3 × 4 = 12. The serial must match in full; a longer serial is no match.
    const Case cases[] = {
        {"another type", Entry(2, 0, 0, "", 1), 0},
        {"type only", Entry(1, 0, 0, "", 1), 1},
        {"type and vendor", Entry(1, 0x0951, 0, "", 1), 2},
        {"type, vendor and product", Entry(1, 0x0951, 0x1666, "", 1), 3},
        {"all four", Entry(1, 0x0951, 0x1666, "AbC123", 1), 4},
        {"serial without regard to case", Entry(1, 0x0951, 0x1666, "aBc123", 1), 4},
        {"product without vendor", Entry(1, 0, 0x1666, "", 1), 2},
        {"serial alone", Entry(1, 0, 0, "ABC123", 1), 2},
        {"another vendor", Entry(1, 0x0952, 0, "", 1), 0},
        {"another product", Entry(1, 0x0951, 0x1643, "", 1), 0},
        {"another serial", Entry(1, 0x0951, 0x1666, "ABC124", 1), 0},
        {"a longer serial", Entry(1, 0, 0, "ABC1234", 1), 0},
        {"class: type only", Entry(1, 0, 0, "", 1, false, "class"), 4},
        {"class: type and vendor", Entry(1, 0x0951, 0, "", 1, false, "class"), 8},
        {"class: and product", Entry(1, 0x0951, 0x1666, "", 1, false, "class"), 12},
        {"class: all four", Entry(1, 0x0951, 0x1666, "abc123", 1, false, "class"), 16},
        {"class: not matching", Entry(1, 0x0952, 0, "", 1, false, "class"), 0},
        {"\"Class\" is no class entry", Entry(1, 0, 0, "", 1, false, "Class"), 1},
        {"\"class \" is no class entry", Entry(1, 0, 0, "", 1, false, "class "), 1},
        {"negative type", Entry(-1, 0, 0, "", 1), 0},
    };
    // The case name goes into the failure message, so a failing row of the table can be told
    // apart.
    for (const Case& c : cases) EXPECT_EQ(MatchScore(c.entry, device), c.score) << c.name;
}

// ---- FindRight ----

struct Modes {
    // An empty optional means the mode setting is removed, not set to zero.
    std::optional<plat::DWORD> tracing;
    std::optional<plat::DWORD> special;
    std::optional<plat::DWORD> functionality;
};

// One FindRight scenario: the table rows, the mode settings, the device's identity and trust, and
// the expected code, white-list flag and trace flag.
struct FindCase {
    const char* name;
    std::vector<RightEntry> rows;
    Modes modes;
    DeviceType type;
    std::uint32_t vid = 0;
    std::uint32_t pid = 0;
    std::string serial;
    bool trusted = false;
    RightResult expected;
};

// Runs table-driven FindRight cases on the shared fixture. Each case rewrites the table and the
// settings, so no case depends on the one before.
class FindRightTest : public RightsListTest {
protected:
    void ApplyModes(const Modes& modes) {
        // A present value is stored as a DWORD setting. An absent one is removed, so a mode left
        // out of a case reads as its default rather than as an earlier case's value. An ASSERT
        // inside the lambda returns only from the lambda, but the failure is still recorded.
        const auto put = [&](std::u16string_view name, std::optional<plat::DWORD> value) {
            if (value)
                ASSERT_TRUE(settings->PutDword(name, *value));
            else
                settings->Remove(name);
        };
        put(setting::kModeTracing, modes.tracing);
        put(setting::kModeSpecial, modes.special);
        put(setting::kModeFunctionality, modes.functionality);
    }

    void Check(const std::vector<FindCase>& cases) {
        for (const FindCase& c : cases) {
            // SetRows reloads the list. Rows must be set before FindRight runs, or it would answer
            // from the previous case's table.
            SetRows(c.rows);
            ApplyModes(c.modes);
            const TestDevice device(c.type, c.vid, c.pid, c.serial, c.trusted);
            EXPECT_EQ(list->FindRight(device), c.expected) << c.name;
        }
    }
};

// With no rows, only printers, WiFi and network shares get code 1. Other types such as USB
// storage, keyboards and the unknown probe type get 0, unless the device is trusted. Tracing mode
// 1 only adds the trace flag to these answers.
TEST_F(FindRightTest, AnEmptyTableAllowsPrintersWiFiAndNetworkSharesAndTrustedDevices) {
    Check({
        {"printer", {}, {}, device_type::kLocalPrinter, 0, 0, "", false, {1, false, false}},
        {"WiFi", {}, {}, device_type::kWiFi, 0, 0, "", false, {1, false, false}},
        {"network share", {}, {}, device_type::kNetworkShare, 0, 0, "", false, {1, false, false}},
        {"USB storage", {}, {}, kUsb, 0x0951, 0x1666, "S1", false, {0, false, false}},
        {"keyboard", {}, {}, device_type::kKeyboard, 0, 0, "", false, {0, false, false}},
        {"probe type 27", {}, {}, device_type::kLinuxUnknown, 0, 0, "", false, {0, false, false}},
        {"trusted USB storage", {}, {}, kUsb, 0x0951, 0x1666, "S1", true, {1, false, false}},
        {"trusted, tracing", {}, {1, {}, {}}, kUsb, 0, 0, "", true, {1, false, true}},
        {"printer, tracing",
         {},
         {1, {}, {}},
         device_type::kLocalPrinter,
         0,
         0,
         "",
         false,
         {1, false, true}},
    });
}

// LoadList on an untouched fixture reads the rows the table layer inserted at creation: types 10,
// 16, 18 and 20, each allowing with the white list. The webcam and CD device match one of them.
// USB storage matches none and falls to 0.
TEST_F(FindRightTest, TheFreshTablesDefaultRowsAllowWithTheWhiteList) {
    // The rows the table layer writes when it creates the table.
    list->LoadList();
    const TestDevice webcam(device_type::kWebcam);
    EXPECT_EQ(list->FindRight(webcam), (RightResult{1, true, false}));
    const TestDevice cd(device_type::kInternalCdDvd);
    EXPECT_EQ(list->FindRight(cd), (RightResult{1, true, false}));
    const TestDevice usb(kUsb, 1, 2, "3");
    EXPECT_EQ(list->FindRight(usb), (RightResult{0, false, false}));
}

// The modes are checked before any row. Special 1 (silent) allows with code 1 and never traces.
// Special 2 (panic) denies even trusted devices and overrides functionality 1, and it traces only
// when tracing is 1. Special 3 and functionality values 2 or 7 leave the decision to the rows.
// Functionality 0 (block all) denies untrusted devices and functionality 1 (block none) allows;
// both set the trace flag on their own.
TEST_F(FindRightTest, ModesDecideBeforeTheRowsAndSilentBeatsBlockAll) {
    // Both sets carry one row matching the test device at score 3. The deny set shows a mode
    // overriding a row's 0, and the allow set shows a mode overriding a row's 1 with the white
    // list.
    const std::vector<RightEntry> deny = {Entry(1, 0x0951, 0x1666, "", 0)};
    const std::vector<RightEntry> allow = {Entry(1, 0x0951, 0x1666, "", 1, true)};
    Check({
        {"silent and block all",
         deny,
         {{}, 1, 0},
         kUsb,
         0x0951,
         0x1666,
         "",
         false,
         {1, false, false}},
        {"silent, tracing on: trace stays off",
         deny,
         {1, 1, {}},
         kUsb,
         0x0951,
         0x1666,
         "",
         false,
         {1, false, false}},
        {"panic", allow, {{}, 2, {}}, kUsb, 0x0951, 0x1666, "", false, {0, false, false}},
        {"panic, tracing", allow, {1, 2, {}}, kUsb, 0x0951, 0x1666, "", false, {0, false, true}},
        {"panic beats block none and trust",
         allow,
         {{}, 2, 1},
         kUsb,
         0x0951,
         0x1666,
         "",
         true,
         {0, false, false}},
        {"special 3: no effect",
         allow,
         {{}, 3, {}},
         kUsb,
         0x0951,
         0x1666,
         "",
         false,
         {1, true, false}},
        {"block all", allow, {{}, 0, 0}, kUsb, 0x0951, 0x1666, "", false, {0, false, true}},
        {"block all, trusted",
         deny,
         {{}, {}, 0},
         kUsb,
         0x0951,
         0x1666,
         "",
         true,
         {1, false, false}},
        {"block all, trusted, tracing",
         deny,
         {1, {}, 0},
         kUsb,
         0x0951,
         0x1666,
         "",
         true,
         {1, false, true}},
        {"block none", deny, {{}, {}, 1}, kUsb, 0x0951, 0x1666, "", false, {1, false, true}},
        {"functionality 2: the rows",
         allow,
         {{}, {}, 2},
         kUsb,
         0x0951,
         0x1666,
         "",
         false,
         {1, true, false}},
        {"functionality 7: the rows",
         deny,
         {{}, {}, 7},
         kUsb,
         0x0951,
         0x1666,
         "",
         false,
         {0, false, false}},
        {"tracing 1 sets the trace flag",
         allow,
         {1, {}, {}},
         kUsb,
         0x0951,
         0x1666,
         "",
         false,
         {1, true, true}},
        {"tracing 2 does not",
         allow,
         {2, {}, {}},
         kUsb,
         0x0951,
         0x1666,
         "",
         false,
         {1, true, false}},
    });
}

TEST_F(FindRightTest, ModesThatCannotBeReadCountAsTheirDefaults) {
    // Right code 10 differs from every code a mode produces. Getting 10 back proves the rows, not
    // a mode, decided.
    SetRows({Entry(1, 0, 0, "", 10)});
    const TestDevice device(kUsb, 1, 2, "3");
    // A text "0" is not a number setting (settings are typed), so block all is not on.
    ASSERT_TRUE(settings->PutString(setting::kModeFunctionality, u"0"));
    ASSERT_TRUE(settings->PutString(setting::kModeSpecial, u"0"));
    EXPECT_EQ(list->FindRight(device), (RightResult{10, false, false}));
    // A text "1" does.
    ASSERT_TRUE(settings->PutString(setting::kModeSpecial, u"1"));
    // Code 1 with no white list here is the silent-mode answer, not the row's 10.
    EXPECT_EQ(list->FindRight(device), (RightResult{1, false, false}));
}

// FindRight keeps the row with the highest MatchScore. On equal scores, the row that loaded first
// wins. Loading sorts by type, vendor, product, serial and right, so a vendor of 0 or a lower
// right code comes first.
TEST_F(FindRightTest, TheBestScoreWinsAndEqualScoresGoByLoadOrder) {
    // Against device 0951:1666 the product row scores 3 and beats the vendor-only row's 2, so it
    // allows. Against 0951:1643 the product row fails, and the vendor row's deny is left.
    const std::vector<RightEntry> byProduct = {Entry(1, 0x0951, 0, "", 0),
                                               Entry(1, 0x0951, 0x1666, "", 1)};
    // Same type, vendor, product and serial, told apart by the file types: the lower right
    // code loads first.
    const std::vector<RightEntry> sameKey = {Entry(1, 0x0951, 0, "", 10, false, "a"),
                                             Entry(1, 0x0951, 0, "", 0, false, "b")};
    // Vendor only and product only both score 2: vendor id 0 loads first.
    const std::vector<RightEntry> vendorOrProduct = {Entry(1, 0x0951, 0, "", 1),
                                                     Entry(1, 0, 0x1666, "", 10)};
    // A class entry of type only (4) beats type, vendor and product (3) ...
    const std::vector<RightEntry> classBeats = {Entry(1, 0x0951, 0x1666, "", 1),
                                                Entry(1, 0, 0, "", 0, false, "class")};
    // ... and ties with all four, where it loads first (vendor id 0).
    const std::vector<RightEntry> classTies = {Entry(1, 0x0951, 0x1666, "S1", 1),
                                               Entry(1, 0, 0, "", 10, false, "class")};
    // The last cases show that a row overrides the empty-table allowance for printers. A right
    // code other than 0 or 1, such as 500, is returned unchanged, with the trace flag set from
    // tracing mode.
    Check({
        {"0951:1666 allowed", byProduct, {}, kUsb, 0x0951, 0x1666, "", false, {1, false, false}},
        {"0951:1643 denied", byProduct, {}, kUsb, 0x0951, 0x1643, "", false, {0, false, false}},
        {"equal key, lower right first",
         sameKey,
         {},
         kUsb,
         0x0951,
         0x1666,
         "",
         false,
         {0, false, false}},
        {"vendor 0 first",
         vendorOrProduct,
         {},
         kUsb,
         0x0951,
         0x1666,
         "",
         false,
         {10, false, false}},
        {"class beats 3", classBeats, {}, kUsb, 0x0951, 0x1666, "", false, {0, false, false}},
        {"class ties 4, loads first",
         classTies,
         {},
         kUsb,
         0x0951,
         0x1666,
         "S1",
         false,
         {10, false, false}},
        {"serial ignores case",
         {Entry(1, 0, 0, "abc", 10, true)},
         {},
         kUsb,
         0,
         0,
         "ABC",
         false,
         {10, true, false}},
        {"another serial",
         {Entry(1, 0, 0, "abc", 10, true)},
         {},
         kUsb,
         0,
         0,
         "ABD",
         false,
         {0, false, false}},
        {"an entry denies a printer",
         {Entry(16, 0, 0, "", 0)},
         {},
         device_type::kLocalPrinter,
         0,
         0,
         "",
         false,
         {0, false, false}},
        {"a special code is passed on",
         {Entry(18, 0, 0, "", 500)},
         {1, {}, {}},
         device_type::kWiFi,
         0,
         0,
         "",
         false,
         {500, false, true}},
    });
}

// Trust lifts only a winning non-class row that names the type alone (score 1) and does not allow
// with the white list. Such a row, deny or read-only, becomes code 1 without the white list. A
// vendor row (score 2) or a class row (score 4) still decides for a trusted device. A type-only
// allow with the white list keeps its own answer.
TEST_F(FindRightTest, TrustOverridesOnlyATypeOnlyNormalEntry) {
    Check({
        {"type-only deny, trusted",
         {Entry(1, 0, 0, "", 0)},
         {},
         kUsb,
         0x0951,
         0x1666,
         "",
         true,
         {1, false, false}},
        {"type-only read-only, trusted",
         {Entry(1, 0, 0, "", 10, true)},
         {},
         kUsb,
         1,
         2,
         "",
         true,
         {1, false, false}},
        {"vendor deny, trusted",
         {Entry(1, 0x0951, 0, "", 0)},
         {},
         kUsb,
         0x0951,
         0x1666,
         "",
         true,
         {0, false, false}},
        {"type-only deny, not trusted",
         {Entry(1, 0, 0, "", 0)},
         {},
         kUsb,
         0x0951,
         0x1666,
         "",
         false,
         {0, false, false}},
        {"class type-only deny (4), trusted",
         {Entry(1, 0, 0, "", 0, false, "class")},
         {},
         kUsb,
         1,
         2,
         "",
         true,
         {0, false, false}},
        {"type-only allow with the white list, trusted",
         {Entry(1, 0, 0, "", 1, true)},
         {},
         kUsb,
         1,
         2,
         "",
         true,
         {1, true, false}},
    });
}

// Three reader threads call FindRight while the main thread reloads 50 times. Each load leaves the
// same two rows, so any other answer would mean a reader saw a list that was empty or half filled.
TEST_F(FindRightTest, AnswersOnOtherThreadsWhileTheListReloads) {
    SetRows({Entry(1, 0x0951, 0, "", 0), Entry(1, 0x0951, 0x1666, "", 1)});
    const TestDevice device(kUsb, 0x0951, 0x1666);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            // The loop ends only when the main thread sets stop after the reloads. Each answer
            // other than the product row's allow is counted.
            while (!stop)
                if (list->FindRight(device) != RightResult{1, false, false}) ++wrong;
        });
    for (int i = 0; i < 50; ++i) list->LoadList();
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- LoadList ----

TEST_F(RightsListTest, CreationLoadsTheTableAndLogsItsDump) {
    // The fixture's constructor built the list, so the default rows are already loaded without an
    // explicit LoadList.
    EXPECT_THAT(list->Entries(),
                ElementsAre(Entry(10, 0, 0, "", 1, true), Entry(16, 0, 0, "", 1, true),
                            Entry(18, 0, 0, "", 1, true), Entry(20, 0, 0, "", 1, true)));
    const std::vector<std::string> info = Messages("INFO");
    const auto begin = std::find(info.begin(), info.end(), "RIGHTS BEGIN ----------------------");
    ASSERT_NE(begin, info.end());
    // At least three INFO lines must follow the marker. The per-row lines go to DEBUG, so END and
    // the hash line come right after BEGIN at INFO level.
    ASSERT_GE(info.end() - begin, 3);
    EXPECT_EQ(begin[1], "RIGHTS END ----------------------");
    EXPECT_EQ(begin[2], "Rights hash: " + list->RightsHash());
    // Each row is logged as its two-digit index, "=>", and the row text used for the hash.
    EXPECT_THAT(Messages("DEBUG"),
                testing::IsSupersetOf({"[00] => 10,0,0,,1,1,,1", "[01] => 16,0,0,,1,1,,1",
                                       "[02] => 18,0,0,,1,1,,1", "[03] => 20,0,0,,1,1,,1"}));
}

// Nine rows go in and six come out. Rows whose type is 0, negative or NULL are dropped. A row with
// only a type reads every other column as its default: ids 0, empty serial, right 0, no white
// list, no file types and rule 1. The result is sorted by type, vendor, product, serial and right,
// whatever the insert order.
TEST_F(RightsListTest, LoadsInKeyOrderReadingColumnsByNameWithDefaultsForNull) {
    // Clears the default rows the table was created with, so only the inserted rows are loaded.
    ASSERT_TRUE(database->ExecQuery("DELETE FROM thrusted"));
    const char* rows[] = {
        "(2, 5, 1, 'b', 1, 1, '', 1)",      "(1, 9, 0, '', 0, 0, '', 2)",
        "(1, 9, 0, '', 10, 0, 'doc', 3)",   "(1, 0, 7, 'Z', 1, 10, 'class', 1)",
        "(1, 0, 7, 'A', 1, 2, NULL, NULL)", "(0, 1, 1, '', 1, 1, '', 1)",
        "(-4, 1, 1, '', 1, 1, '', 1)",      "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
        "(NULL, 1, 1, '', 1, 1, '', 1)",
    };
    for (const char* row : rows)
        ASSERT_TRUE(database->ExecQuery(
            std::string("INSERT INTO thrusted (dwDeviceType, dwVid, dwPid, szSerialNo, dwRight, "
                        "use_whitelist, file_types, ft_rule) VALUES ") +
            row));
    list->LoadList();
    EXPECT_THAT(
        list->Entries(),
        ElementsAre(Entry(1, 0, 7, "A", 1, false, "", 1), Entry(1, 0, 7, "Z", 1, true, "class", 1),
                    Entry(1, 9, 0, "", 0, false, "", 2), Entry(1, 9, 0, "", 10, false, "doc", 1),
                    Entry(2, 5, 1, "b", 1, true, "", 1), Entry(3, 0, 0, "", 0)));
}

TEST_F(RightsListTest, TheRightsTextNumbersNormalRowsAndTheHashIsItsMd5) {
    // The class row is left out of the hashed text, so the hash covers only the one normal row.
    SetRows({Entry(1, 0x0951, 0x1666, "", 1), Entry(1, 0, 0, "", 0, false, "class")});
    EXPECT_EQ(list->RightsHash(), "589825ff467e0df9d7ccca2d64a959ec");  // 0<eov>1,0951,1666,,1,0,,1

    // DumpRights builds the rows, the joined text and its hash without a table. The class row is
    // skipped, and the indices count only the rows kept (0, 1, 2).
    const rights_text::Dump dump = rights_text::DumpRights(
        {Entry(1, 0, 0x1666, "", 1), Entry(1, 0x951, 0, "S", 10, true, "doc", 2),
         Entry(2, 0xAB, 0xC, "x", 0, false, "class"), Entry(22, 0x5ac, 0x12a8, "f00d", 401)});
    // Each row is type, vendor and product in hex, serial, right, white list as 0 or 1, file types
    // and rule, joined by commas.
    EXPECT_THAT(dump.rows, ElementsAre("1,0,1666,,1,0,,1", "1,951,0,S,10,1,doc,2",
                                       "22,05ac,12a8,f00d,401,0,,1"));
    // Each kept row is written as its index, "<eov>" and the row text. Rows are joined by "<eop>",
    // with none after the last.
    EXPECT_EQ(dump.text,
              "0<eov>1,0,1666,,1,0,,1<eop>1<eov>1,951,0,S,10,1,doc,2<eop>2<eov>22,05ac,12a8,f00d,"
              "401,0,,1");
    EXPECT_EQ(dump.hash, md5_of_buffer(dump.text.data(), dump.text.size()));
    // The hash of this one-row text is the same value the single normal row gives through
    // RightsHash in the fixture.
    EXPECT_EQ(rights_text::DumpRights({Entry(1, 0, 0x1666, "", 1)}).hash,
              "67d48bd213f34109eb272179de994530");
}

TEST_F(RightsListTest, AnEmptyOrUnreadableTableGivesAnEmptyListWithTheEmptyTextsHash) {
    // With no rows the text is empty, and its MD5 is the value checked below.
    SetRows({});
    EXPECT_THAT(list->Entries(), IsEmpty());
    EXPECT_EQ(list->RightsHash(), "d41d8cd98f00b204e9800998ecf8427e");

    SetRows({Entry(1, 0, 0, "", 1)});
    // Dropping the table makes the next load fail. The rows loaded just before are discarded, not
    // kept, and the hash goes back to the empty text's.
    ASSERT_TRUE(database->ExecQuery("DROP TABLE thrusted"));
    list->LoadList();
    EXPECT_THAT(list->Entries(), IsEmpty());
    EXPECT_EQ(list->RightsHash(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_THAT(Messages("ERROR"),
                testing::Contains("Could not read the rights table; the list is empty."));
    // Even with the table unreadable, FindRight still gives a printer the empty-table allowance.
    const TestDevice printer(device_type::kLocalPrinter);
    EXPECT_EQ(list->FindRight(printer), (RightResult{1, false, false}));
}

// RowText caps a row at 254 bytes. A longer row keeps its first 221 bytes, then "~" and the 32-hex
// MD5 of the whole row: 221 + 1 + 32 = 254.
TEST(RightsTextTest, ARowPastTheLimitKeepsItsHeadAndADigestOfTheWhole) {
    const std::string serial(300, 'S');
    RightEntry entry = Entry(1, 0, 0, serial, 1);
    const std::string full = "1,0,0," + serial + ",1,0,,1";
    const std::string row = rights_text::RowText(entry);
    ASSERT_EQ(row.size(), 254u);
    EXPECT_EQ(row, full.substr(0, 221) + "~" + md5_of_buffer(full.data(), full.size()));

    // A change past the limit still changes the row and so the hash.
    RightEntry other = entry;
    // Byte 290 of the serial lies past the kept head, so only the digest can show this change.
    other.szSerialNo[290] = 'T';
    EXPECT_NE(rights_text::RowText(other), row);
    EXPECT_EQ(rights_text::RowText(other).substr(0, 221), row.substr(0, 221));
    EXPECT_NE(rights_text::DumpRights({other}).hash, rights_text::DumpRights({entry}).hash);

    // Exactly at the limit the row is as formatted.
    const std::string fits(254 - std::string("1,0,0,,1,0,,1").size(), 'F');
    EXPECT_EQ(rights_text::RowText(Entry(1, 0, 0, fits, 1)), "1,0,0," + fits + ",1,0,,1");

    // The head ends on a whole UTF-8 character: "1,0,0," and 107 two-byte characters are 220
    // bytes; the 108th would straddle byte 221.
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
    const std::string cut = rights_text::RowText(Entry(1, 0, 0, accents, 1));
    // The head stops at 220 bytes because the 221st would split a two-byte character. The row is
    // then 220 + 1 + 32 = 253 bytes.
    EXPECT_EQ(cut.size(), 253u);
    // 214 bytes of accents are the 107 whole characters, and the "~" sits at byte 220.
    EXPECT_EQ(cut.substr(0, 221), "1,0,0," + accents.substr(0, 214) + "~");
}

// ---- GetRightsText ----

TEST_F(RightsListTest, RightsTextListsEveryEntryTabSeparatedWithHexIds) {
    // GetRightsText, unlike the hash text, includes class rows. Rows appear in load order, so the
    // class row with vendor 0 comes first.
    SetRows({Entry(1, 0x0951, 0x1666, "Z\xC3\xBCrich", 10, true, "doc;xls", 2),
             Entry(1, 0, 0, "", 0, false, "class"), Entry(29, 0xABCD, 0x0001, "", 1)});
    // Fields are tab-separated and each row ends with a newline. Ids are lowercase hex without
    // padding (0x0001 is "1"), the UTF-8 serial comes back as UTF-16, and the white list is 0 or
    // 1.
    EXPECT_EQ(list->GetRightsText(),
              u"1\t0\t0\t\t0\t0\tclass\t1\n"
              u"1\t951\t1666\tZ\u00FCrich\t10\t1\tdoc;xls\t2\n"
              u"29\tabcd\t1\t\t1\t0\t\t1\n");
    // An empty list gives an empty string, with no header or trailing newline.
    SetRows({});
    EXPECT_EQ(list->GetRightsText(), u"");
}

}  // namespace
