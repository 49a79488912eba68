// The rights list's handlers on a real event manager: the console's list (401) replacing the
// table, the device handlers (101, 104) posting 202, and the removal of one device's rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kavservicedll/policy/ListPairs.h"
#include "kavservicedll/policy/RightsList.h"
#include "rights_list_test_support.h"

namespace {

using namespace rightstest;
using dbtest::Rows;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

// The console's lines, numbered "01", "02", ... as keys.
std::vector<std::uint8_t> Pairs(const std::vector<std::string>& lines) {
    // Keys are the one-based index padded to two digits: the 3rd line gets "03" and the 10th gets
    // "10".
    std::vector<std::uint8_t> data;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string key = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
        AppendListPair(data, key, lines[i]);
    }
    return data;
}

// The record only points into payload, so the vector must outlive the call; the size travels as
// the separate argument.
EventRecord ListRecord(std::vector<std::uint8_t>& payload) {
    EventRecord record{};
    record.kind = event::kListChanged;
    record.data = payload.data();
    return record;
}

// Overwrites four bytes at offset at in host byte order; at plus 4 must lie within data.
void PutLength(std::vector<std::uint8_t>& data, size_t at, std::uint32_t length) {
    std::memcpy(data.data() + at, &length, sizeof length);
}

class ListChangedTest : public RightsListTest {
protected:
    // Hands a rights list to the handler as the console's command does, with the payload's size.
    void Send(const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> payload = MakeListChangedPayload(list_kind::kRightsList, data);
        list->GetMessageListChanged(ListRecord(payload), payload.size());
    }
    size_t ListChangedEvents() {
        // Every 201 is posted from the handler's thread before it returns; wait for delivery.
        const std::uint8_t marker = 0;
        // Counts markers before posting, then waits for one more; by then every 201 posted earlier
        // has reached the recorder.
        const size_t markers = recorder.OfKind(event::kUserLogoff).size();
        events->SendMessageW(event::kUserLogoff, &marker, 1);
        EXPECT_TRUE(recorder.WaitFor(event::kUserLogoff, markers + 1));
        return recorder.OfKind(event::kRightsListChanged).size();
    }
};

TEST_F(ListChangedTest, TheConsolesThreeRowExampleStoresANormalAndAClassEntry) {
    // The dummy row splits the list: the row before it becomes a normal entry, and the row after
    // it a class entry with "class" as its file type. 951 and 1666 are read as hex and stored as
    // 2385 and 5734.
    Send(Pairs({"1,951,1666,,1,0,,1", "dummy,0,0,,0,0,,1", "1,0,0,,0,0,,1"}));

    EXPECT_EQ(TableRows(), (Rows{{"1", "0", "0", "", "0", "0", "class", "1"},
                                 {"1", "2385", "5734", "", "1", "0", "", "1"}}));
    EXPECT_THAT(list->Entries(),
                ElementsAre(Entry(1, 0, 0, "", 0, false, "class"), Entry(1, 0x951, 0x1666, "", 1)));
    EXPECT_EQ(list->RightsHash(), "589825ff467e0df9d7ccca2d64a959ec");  // 0<eov>1,0951,1666,,1,0,,1
    EXPECT_THAT(Messages("DEBUG"), Contains("[00] => 1,0951,1666,,1,0,,1"));
    EXPECT_THAT(Messages("INFO"), Contains("Rights hash: 589825ff467e0df9d7ccca2d64a959ec"));

    // One 201 with a 4-byte zero payload.
    ASSERT_EQ(ListChangedEvents(), 1u);
    EXPECT_EQ(recorder.OfKind(event::kRightsListChanged)[0].payload,
              (std::vector<std::uint8_t>{0, 0, 0, 0}));
    // The class entry (score 4) outweighs the normal one (3).
    const TestDevice device(device_type::kUsbStorage, 0x951, 0x1666);
    // A device matching both entries gets the class entry's right 0, with neither flag set.
    EXPECT_EQ(list->FindRight(device), (RightResult{0, false, false}));
}

TEST_F(ListChangedTest, BadRowsAreLoggedAndSkippedAndTheGoodOnesReplaceTheTable) {
    Send(Pairs({
        "",                                // empty: skipped silently
        "just-one-field",                  // no comma: skipped silently
        "1,951,1666,,1,0,",                // seven fields
        "2,a,b",                           // three
        "22,5AC,12a8,F00D,401,1,doc,2,x",  // nine: the first eight
        "1,zz,1666,,1,1,,7",               // vendor id does not parse: 0; rule 7: 1
        "18,0,0,,500,yes,,2",              // white list only for exactly "1"
    }));
    // Four of the seven lines reach the table. 5AC and 12a8 give 1452 and 4776, and the ninth
    // field is dropped. The lines with seven and three fields each log one error, while the empty
    // and comma-less lines log none.
    EXPECT_EQ(TableRows(), (Rows{{"1", "0", "5734", "", "1", "1", "", "1"},
                                 {"18", "0", "0", "", "500", "0", "", "2"},
                                 {"22", "1452", "4776", "F00D", "401", "1", "doc", "2"}}));
    EXPECT_THAT(Messages("ERROR"),
                ElementsAre("Invalid item in the list.", "Invalid item in the list."));
    // One replacement posts one 201, however many of its lines were bad.
    EXPECT_EQ(ListChangedEvents(), 1u);
}

TEST_F(ListChangedTest, AfterTheMarkerEveryRowBecomesAClassEntry) {
    // The leading dummy row is the marker, so both real rows become class entries, and the
    // trailing dummy adds no row.
    Send(Pairs({"dummy,,,,,,,", "1,951,0,,0,0,doc,1", "2,0,0,,1,1,,1", "dummy,0,0,,0,0,,1"}));
    EXPECT_EQ(TableRows(), (Rows{{"1", "2385", "0", "", "0", "0", "class", "1"},
                                 {"2", "0", "0", "", "1", "1", "class", "1"}}));
    // The text form shows vendor ids in hex again, with tab-separated fields and one line per
    // entry.
    EXPECT_EQ(list->GetRightsText(), u"1\t951\t0\t\t0\t0\tclass\t1\n2\t0\t0\t\t1\t1\tclass\t1\n");
}

TEST_F(ListChangedTest, QuotesInFieldsAreStoredAsSent) {
    Send(Pairs(
        {"1,951,1666,O'Brien's key,1,0,a'b,1", "1,951,1666,x');DROP TABLE thrusted;--,0,0,,1"}));
    // Quotes and SQL text are stored as sent, and no error is logged.
    EXPECT_EQ(TableRows(),
              (Rows{{"1", "2385", "5734", "O'Brien's key", "1", "0", "a'b", "1"},
                    {"1", "2385", "5734", "x');DROP TABLE thrusted;--", "0", "0", "", "1"}}));
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
    // The serial differs from the stored one only in case, yet it matches the first row and gives
    // right 1.
    const TestDevice device(device_type::kUsbStorage, 0x951, 0x1666, "o'brien's KEY");
    EXPECT_EQ(list->FindRight(device), (RightResult{1, false, false}));
}

TEST_F(ListChangedTest, ARowWithANulIsInvalid) {
    // Length 21 keeps the NUL and the text after it. That row is rejected with one error, and the
    // second row alone replaces the table.
    Send(Pairs({std::string("1,951,1666,a\0b,1,0,,1", 21), "2,0,0,,1,0,,1"}));
    EXPECT_EQ(TableRows(), (Rows{{"2", "0", "0", "", "1", "0", "", "1"}}));
    EXPECT_THAT(Messages("ERROR"), ElementsAre("Invalid item in the list."));
}

TEST_F(ListChangedTest, AnEmptyListEmptiesTheTable) {
    // An empty stream is well formed: the table and the entries are emptied, and a 201 is still
    // posted.
    Send({});
    EXPECT_THAT(TableRows(), IsEmpty());
    EXPECT_THAT(list->Entries(), IsEmpty());
    EXPECT_EQ(ListChangedEvents(), 1u);
}

TEST_F(ListChangedTest, TruncatedOrLyingStreamsLeaveTheRightsAsTheyWere) {
    // One stored row and one 201 to start from; both must stay as they are through every bad
    // stream below.
    Send(Pairs({"1,951,1666,,1,0,,1"}));
    const Rows before = TableRows();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(ListChangedEvents(), 1u);

    // Each pair is a 4-byte key length, the 2-byte key, a 4-byte value length and the 13-byte
    // value, so 23 bytes each and 46 in all.
    const std::vector<std::uint8_t> good = Pairs({"2,0,0,,1,0,,1", "3,0,0,,1,0,,1"});
    // The first value's length field sits after "01"'s 4 + 2 bytes.
    const size_t firstValueLength = 6;
    // 4 + 2 + 4 + 13 = 23, the offset where the second pair's key length field starts.
    const size_t secondKeyLength = 6 + 4 + std::string("2,0,0,,1,0,,1").size();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
    };
    std::vector<Case> cases;
    // Cutting 5 bytes leaves 41, the size named in the logged error checked below.
    for (const size_t cut : {1, 2, 3, 5, 9, 20}) {
        cases.push_back({"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - cut)});
    }
    auto lying = good;
    PutLength(lying, firstValueLength, 0xFFFFFFFF);
    cases.push_back({"value length 0xFFFFFFFF", lying});
    lying = good;
    // A value length of 46, the whole stream, runs past the end from offset 10.
    PutLength(lying, firstValueLength, static_cast<std::uint32_t>(good.size()));
    cases.push_back({"value length past the end", lying});
    lying = good;
    PutLength(lying, secondKeyLength, 0x7FFFFFF0);
    cases.push_back({"key length past the end", lying});
    lying = good;
    // Two extra bytes begin a length field that never completes.
    lying.push_back(0);
    lying.push_back(0);
    cases.push_back({"a length field cut in two", lying});
    lying = good;
    // Four zero bytes read as an empty key with no value length after it.
    for (int i = 0; i < 4; ++i) lying.push_back(0);
    cases.push_back({"a key without its value", lying});

    for (const Case& c : cases) {
        Send(c.data);
        EXPECT_EQ(TableRows(), before) << c.name;
    }
    EXPECT_EQ(list->Entries(), (std::vector<RightEntry>{Entry(1, 0x951, 0x1666, "", 1)}));
    EXPECT_EQ(ListChangedEvents(), 1u);
    // Each bad stream logs exactly one error.
    EXPECT_EQ(Messages("ERROR").size(), cases.size());
    EXPECT_THAT(Messages("ERROR"),
                Contains("Rights list of 41 bytes is cut short or has a length past its end; "
                         "the rights are left unchanged."));

    // The stream is fine, the header's length claims more than the payload holds.
    std::vector<std::uint8_t> payload = MakeListChangedPayload(list_kind::kRightsList, good);
    // The header's length field at offset 4 first claims 47 bytes against the 46 carried, then the
    // largest 32-bit value.
    PutLength(payload, 4, static_cast<std::uint32_t>(good.size() + 1));
    list->GetMessageListChanged(ListRecord(payload), payload.size());
    PutLength(payload, 4, std::numeric_limits<std::uint32_t>::max());
    list->GetMessageListChanged(ListRecord(payload), payload.size());
    // Shorter than a header.
    list->GetMessageListChanged(ListRecord(payload), 15);
    EXPECT_EQ(TableRows(), before);
    // None of the header cases replaces the rights or posts a 201.
    EXPECT_EQ(ListChangedEvents(), 1u);
    EXPECT_THAT(Messages("ERROR"),
                Contains("List change of kind 2 announces 4294967295 bytes of data but carries "
                         "46; ignored."));
}

TEST_F(ListChangedTest, TheHandlerIsSubscribedTo401AndIgnoresOtherListKinds) {
    std::vector<std::uint8_t> payload =
        MakeListChangedPayload(list_kind::kRightsList, Pairs({"9,1,2,s,10,1,,1"}));
    // Through the event manager, as a 401 posted with its whole payload.
    events->SendMessageW(event::kListChanged, payload.data(),
                         static_cast<std::uint32_t>(payload.size()));
    // Waits for the 201 that the handler posts once the row is stored.
    ASSERT_TRUE(recorder.WaitFor(event::kRightsListChanged, 1));
    EXPECT_EQ(TableRows(), (Rows{{"9", "1", "2", "s", "10", "1", "", "1"}}));

    // Kinds 1, 3 and 5 are not the rights list, which the error text above shows as kind 2. Their
    // rows never reach the table and no 201 follows.
    for (const std::int32_t kind : {1, 3, 5}) {
        std::vector<std::uint8_t> other = MakeListChangedPayload(kind, Pairs({"4,0,0,,1,0,,1"}));
        list->GetMessageListChanged(ListRecord(other), other.size());
    }
    EXPECT_EQ(TableRows(), (Rows{{"9", "1", "2", "s", "10", "1", "", "1"}}));
    EXPECT_EQ(ListChangedEvents(), 1u);
}

TEST(ListPairsTest, ReadsTheValuesOfAWellFormedStream) {
    std::vector<std::uint8_t> data;
    AppendListPair(data, "01", "a,b");
    AppendListPair(data, "", "");
    AppendListPair(data, "key", "x");
    // An empty key with an empty value is still a valid pair.
    const auto values = ReadListPairValues(data);
    ASSERT_TRUE(values);
    EXPECT_THAT(*values, ElementsAre("a,b", "", "x"));
    // An empty span gives an engaged but empty result.
    EXPECT_THAT(*ReadListPairValues({}), IsEmpty());
    // Dropping the last byte leaves the third value one byte short, so the whole read fails.
    EXPECT_FALSE(ReadListPairValues(std::span(data).first(data.size() - 1)));
}

// ---- 101 and 104 ----

class DeviceHandlersTest : public RightsListTest {
protected:
    std::vector<Seen> StatusChanged(TestDevice& device, std::int32_t status, std::uint8_t reapply) {
        // The reapply byte becomes the quiet byte of any right the handler posts.
        DeviceStatusPayload payload{status, &device, reapply};
        return PostAndSettle(event::kDeviceStatusChanged, &payload, sizeof payload);
    }
    // Status defaults to 1, the connected one; the recheck with 2 posts nothing.
    std::vector<Seen> ReCheck(TestDevice& device, std::int32_t status = 1) {
        DeviceValuePayload payload{status, &device};
        return PostAndSettle(event::kDeviceRecheck, &payload, sizeof payload);
    }
    static void ExpectPosted(const std::vector<Seen>& posted, const RightResult& right,
                             const DeviceObject& device, std::uint8_t flag) {
        // Exactly one event of 17 bytes, with the 8-byte right word at its start.
        ASSERT_EQ(posted.size(), 1u);
        ASSERT_EQ(posted[0].payload.size(), 17u);
        const DeviceRightChangedPayload payload = ReadRightChanged(posted[0]);
        EXPECT_EQ(payload.right, right);
        EXPECT_EQ(payload.device, &device);
        EXPECT_EQ(payload.quiet, flag);
        // The right word: code, white-list byte, trace byte, two zero bytes.
        const std::int32_t code = right.code;
        std::vector<std::uint8_t> word(8, 0);
        std::memcpy(word.data(), &code, 4);
        word[4] = right.useWhiteList;
        word[5] = right.trace;
        EXPECT_EQ(
            std::vector<std::uint8_t>(posted[0].payload.begin(), posted[0].payload.begin() + 8),
            word);
    }
};

TEST_F(DeviceHandlersTest, StatusChangedPostsANewRightWithTheReapplyByte) {
    // Product 0 in the row matches the device's product 0x1666, so the right is 10 with the
    // white-list flag.
    SetRows({Entry(1, 0x951, 0, "", 10, true)});
    TestDevice device(device_type::kUsbStorage, 0x951, 0x1666);
    device.SetLastRight({0, false, false});
    ExpectPosted(StatusChanged(device, 1, 0), {10, true, false}, device, 0);
    // The last right still differs from 10, so the second call posts too, this time with quiet
    // byte 1.
    ExpectPosted(StatusChanged(device, 1, 1), {10, true, false}, device, 1);
}

TEST_F(DeviceHandlersTest, ADeviceWithoutARightYetGetsOneEvenWhenItIsDenied) {
    SetRows({});
    TestDevice device(device_type::kUsbStorage, 0x951, 0x1666);
    // The last right starts with flag B set, which no right found with tracing off
    // has.
    EXPECT_EQ(device.GetLastRight(), (RightResult{0, false, true}));
    // With an empty table the right is 0 without flags. It differs from the starting value only in
    // the trace flag and is still posted.
    ExpectPosted(StatusChanged(device, 1, 0), {0, false, false}, device, 0);
}

TEST_F(DeviceHandlersTest, StatusChangedSkipsAnUnchangedRightUnlessTheStatusEventWasRaised) {
    SetRows({Entry(1, 0x951, 0, "", 10, true)});
    TestDevice device(device_type::kUsbStorage, 0x951, 0x1666);
    device.SetLastRight({10, true, false});
    // Same right and no raised flag: nothing is posted, even with the reapply byte set.
    EXPECT_THAT(StatusChanged(device, 1, 1), IsEmpty());

    device.SetStatusEventRaised(true);
    ExpectPosted(StatusChanged(device, 1, 0), {10, true, false}, device, 0);
    // Posting clears the raised flag, so the next identical call posts nothing.
    EXPECT_FALSE(device.statusEventRaised());
    EXPECT_THAT(StatusChanged(device, 1, 0), IsEmpty());

    // A flag that differs is a change: tracing turned on.
    ASSERT_TRUE(settings->PutDword(setting::kModeTracing, 1));
    ExpectPosted(StatusChanged(device, 1, 0), {10, true, true}, device, 0);
}

TEST_F(DeviceHandlersTest, OnlyConnectedDevicesAreLookedAt) {
    TestDevice device(device_type::kUsbStorage, 0x951, 0x1666);
    device.SetLastRight({1, false, false});
    device.SetStatusEventRaised(true);
    // Disconnected, status 0 and a recheck with status 2 are all ignored, and the raised flag
    // stays set.
    EXPECT_THAT(StatusChanged(device, device_status::kDisconnected, 0), IsEmpty());
    EXPECT_THAT(StatusChanged(device, 0, 0), IsEmpty());
    EXPECT_THAT(ReCheck(device, 2), IsEmpty());
    EXPECT_TRUE(device.statusEventRaised());
    // No device at all.
    DeviceStatusPayload none{1, nullptr, 0};
    // A null device pointer and an empty payload both post nothing.
    EXPECT_THAT(PostAndSettle(event::kDeviceStatusChanged, &none, sizeof none), IsEmpty());
    EXPECT_THAT(PostAndSettle(event::kDeviceStatusChanged, nullptr, 0), IsEmpty());
}

TEST_F(DeviceHandlersTest, ReCheckPostsChangesAndAlwaysAWiFiOnlyRight) {
    // Type 1 gets right 1 and type 18 right 500, both with vendor and product 0, so these rows
    // match any device of the type.
    SetRows({Entry(1, 0, 0, "", 1), Entry(18, 0, 0, "", 500)});
    TestDevice usb(device_type::kUsbStorage, 0x951, 0x1666);
    usb.SetLastRight({1, false, false});
    // An unchanged USB right posts nothing on a recheck, just as on a status change.
    EXPECT_THAT(ReCheck(usb), IsEmpty());
    usb.SetLastRight({0, false, false});
    ExpectPosted(ReCheck(usb), {1, false, false}, usb, 0);

    TestDevice wifi(device_type::kWiFi, 0x8086, 0x24fd);
    wifi.SetLastRight({500, false, false});
    // Unchanged and not raised: the quiet re-check of the network situation.
    ExpectPosted(ReCheck(wifi), {500, false, false}, wifi, 1);
    // Raised: a full one, and the flag is cleared.
    wifi.SetStatusEventRaised(true);
    ExpectPosted(ReCheck(wifi), {500, false, false}, wifi, 0);
    EXPECT_FALSE(wifi.statusEventRaised());
    // Changed: a full one.
    wifi.SetLastRight({0, false, false});
    ExpectPosted(ReCheck(wifi), {500, false, false}, wifi, 0);
}

TEST_F(DeviceHandlersTest, TheStatusHandlerSkipsAnUnchangedWiFiOnlyRight) {
    SetRows({Entry(18, 0, 0, "", 500)});
    TestDevice wifi(device_type::kWiFi);
    wifi.SetLastRight({500, false, false});
    // Unlike the recheck, the status handler treats an unchanged Wi-Fi right like any other and
    // posts nothing.
    EXPECT_THAT(StatusChanged(wifi, 1, 0), IsEmpty());
}

// ---- RemoveDeviceRights ----

TEST_F(RightsListTest, RemoveDeviceRightsDeletesTheDevicesRowsOfEveryFileTypeAndReloads) {
    // Five rows for vendor 0x951 and product 0x1666. Three are of type 1 with serial O'B and
    // differ only in file type; one has serial X, and one is of type 2.
    SetRows({Entry(1, 0x951, 0x1666, "O'B", 1), Entry(1, 0x951, 0x1666, "O'B", 0, false, "class"),
             Entry(1, 0x951, 0x1666, "O'B", 10, false, "doc"), Entry(1, 0x951, 0x1666, "X", 1),
             Entry(2, 0x951, 0x1666, "O'B", 1)});
    // Deletes the three type-1 O'B rows whatever their file type. The other serial and the other
    // type stay, and the entries are reloaded to match the table.
    list->RemoveDeviceRights(1, 0x951, 0x1666, "O'B");
    EXPECT_EQ(TableRows(), (Rows{{"1", "2385", "5734", "X", "1", "0", "", "1"},
                                 {"2", "2385", "5734", "O'B", "1", "0", "", "1"}}));
    EXPECT_THAT(list->Entries(),
                ElementsAre(Entry(1, 0x951, 0x1666, "X", 1), Entry(2, 0x951, 0x1666, "O'B", 1)));
    EXPECT_THAT(Messages("ERROR"), IsEmpty());

    // The statement the console's device deletion relies on, text for text.
    dbtest::StatementTrace trace(*database);
    // Decimal 2385 and 5734 are the same ids as 0x951 and 0x1666, and the serial's quote is
    // doubled in the statement.
    list->RemoveDeviceRights(2, 2385, 5734, "O'B");
    EXPECT_THAT(trace.statements(),
                Contains("DELETE FROM thrusted WHERE dwPid = '5734' AND dwVid = '2385' AND "
                         "szSerialNo = 'O''B'  AND dwDeviceType = '2' "));
    // Only the type-1 row with serial X is left.
    EXPECT_EQ(TableRows(), (Rows{{"1", "2385", "5734", "X", "1", "0", "", "1"}}));
}

}  // namespace
