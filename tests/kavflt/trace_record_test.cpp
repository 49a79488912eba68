// The records the service reads: their exact bytes, the size limit, and the reader's view of
// whole, partial and broken records.
#include <cstring>

#include <gtest/gtest.h>

#include "core_test_host.h"

namespace kavflt::testing {
namespace {

// Builds the little-endian bytes a record should have: U32(0x12345678) appends 78 56 34 12, and
// Text appends each UTF-16 unit and then a zero terminator.
class ExpectedBytes {
public:
    ExpectedBytes& U16(std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        return *this;
    }
    ExpectedBytes& U32(std::uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
    ExpectedBytes& U64(std::uint64_t v) { return U32(v & 0xFFFFFFFF).U32(v >> 32); }
    ExpectedBytes& Text(std::u16string_view text) {
        for (char16_t c : text) U16(c);
        return U16(0);
    }
    std::vector<std::uint8_t> bytes;
};

// Reads once, into room for a whole trace buffer, and shrinks the vector to the count ReadTrace
// returns, so it yields every pending byte.
std::vector<std::uint8_t> TakeBytes(Driver& driver) {
    std::vector<std::uint8_t> bytes(kTraceBufferSize);
    bytes.resize(driver.ReadTrace(bytes.data(), bytes.size()));
    return bytes;
}

class TraceRecords : public ConnectedVolume {
protected:
    // Reads `name` through a new open and closes it, which records a read.
    void ReadAndClose(const std::u16string& name, std::uint64_t size = 1234) {
        // The same key serves every call, so each record comes from a fresh open that Cleanup has
        // ended.
        ASSERT_TRUE(Open(0x1000, name, FILE_READ_DATA).track);
        filter->Read(0x1000);
        FileBelow file(size);
        filter->Cleanup(0x1000, file);
    }
};

TEST_F(TraceRecords, RecordWithUserAndDeviceIdHasTheExactLayout) {
    SetAction(kActionTrace);
    host.now = 0x01D9'0000'1234'5678ull;
    ReadAndClose(u"\\a.txt");

    const std::u16string deviceId = u"USB\\VID_1&PID_2\\7";
    // 48 header bytes, "E:\a.txt" with its NUL (9 units), "CORP", "WS-7" and "alice" with NULs
    // (5+5+6 units), and the 17-unit device id with its NUL (18 units): 134 bytes.
    const std::uint16_t size = 48 + 2 * 9 + 2 * (5 + 5 + 6) + 2 * 18;
    ExpectedBytes expected;
    // The sequence is 1 because this is the first record, and the name sits right after the
    // 48-byte (0x30) header. The next U64 is the 1234-byte size that ReadAndClose passes by
    // default.
    expected.U16(size).U16(0).U32(1).U16(0x30).U16(0).U32(0);
    expected.U64(1234);
    // Worked from 0x30: the name takes 18 bytes to 0x42, then 10 bytes for "CORP" to 0x4C, 10
    // bytes for "WS-7" to 0x56, and 12 bytes for "alice" to 0x62, where the device id starts.
    expected.U16(0x42).U16(0x4C).U16(0x56).U16(0);  // domain, server, user after the name
    expected.U64(host.now);
    expected.U16(kOpRead).U16(0x62).U32(0);
    expected.Text(u"E:\\a.txt").Text(u"CORP").Text(u"WS-7").Text(u"alice").Text(deviceId);
    ASSERT_EQ(expected.bytes.size(), size);

    EXPECT_EQ(TakeBytes(driver), expected.bytes);
}

TEST_F(TraceRecords, RecordWithoutUserOrDeviceIdLeavesTheirOffsetsZero) {
    filter->SetAction(kActionTrace);  // set directly: no device id given
    host.users.clear();
    ReadAndClose(u"\\b.txt", 7);

    std::vector<std::uint8_t> bytes = TakeBytes(driver);
    // Header plus "E:\b.txt" and its NUL: with no user and no device id, no other texts follow.
    ASSERT_EQ(bytes.size(), 48u + 2 * 9);
    TraceRecordView record;
    ASSERT_EQ(ReadTraceRecord(bytes.data(), bytes.size(), record), bytes.size());
    EXPECT_EQ(record.fileName, u"E:\\b.txt");
    EXPECT_EQ(record.fileSize, 7u);
    // These are the offsets that hold the domain, server, user and device id offsets in the layout
    // test.
    for (std::size_t offset : {0x18, 0x1A, 0x1C, 0x2A}) {
        EXPECT_EQ(bytes[offset] | bytes[offset + 1] << 8, 0) << "offset " << offset;
    }
}

TEST_F(TraceRecords, RecordsAboveTheLimitAreNotMade) {
    SetAction(kActionTrace);
    // 48 header + 4 drive + 32 user texts + 36 device id + 2 NUL = 122 bytes besides the name.
    const std::u16string fits = u"\\" + std::u16string(962, u'n');     // 2048 bytes
    const std::u16string tooLong = u"\\" + std::u16string(963, u'n');  // 2050 bytes
    // One character more than fits produces no record at all, not a cut one.
    ReadAndClose(tooLong);
    EXPECT_TRUE(TakeBytes(driver).empty());
    ReadAndClose(fits);
    std::vector<std::uint8_t> bytes = TakeBytes(driver);
    // The limit is inclusive: a record of exactly kMaxTraceRecordSize bytes is kept.
    ASSERT_EQ(bytes.size(), kMaxTraceRecordSize);
    TraceRecordView record;
    EXPECT_EQ(ReadTraceRecord(bytes.data(), bytes.size(), record), kMaxTraceRecordSize);
    EXPECT_EQ(record.fileName, u"E:" + fits);
}

TEST_F(TraceRecords, UnresolvedDriveLetterGivesAnEmptyName) {
    std::shared_ptr<VolumeFilter> unnamed = driver.VolumeMounted(UsbVolume(u"g", u""));
    ASSERT_NE(unnamed, nullptr);
    unnamed->SetAction(kActionTrace);
    CreateRequest open;
    open.fileKey = 0x2000;
    open.name = u"\\c.txt";
    open.caller = User();
    ASSERT_TRUE(unnamed->AdmitCreate(open).track);
    unnamed->Opened(open);
    unnamed->Read(open.fileKey);
    FileBelow file(1);
    unnamed->Cleanup(open.fileKey, file);

    std::vector<std::uint8_t> bytes = TakeBytes(driver);
    ASSERT_GE(bytes.size(), 0x36u);
    // Where the drive would be, the record holds two zero units, and the path follows at 0x34.
    EXPECT_EQ(std::memcmp(bytes.data() + 0x30, "\0\0\0\0", 4), 0);
    EXPECT_EQ(bytes[0x34], '\\');
    TraceRecordView record;
    ASSERT_EQ(ReadTraceRecord(bytes.data(), bytes.size(), record), bytes.size());
    // The reader stops at the first NUL, so the name reads back empty.
    EXPECT_EQ(record.fileName, u"");
}

TEST(ReadTraceRecordTest, PartialRecordsWaitAndBrokenOnesAreRejected) {
    ExpectedBytes good;
    // "E:\" with its NUL is 8 bytes, so the whole record is 56.
    good.U16(48 + 8).U16(0).U32(9).U16(0x30).U16(0).U32(0).U64(5);
    good.U16(0).U16(0).U16(0).U16(0).U64(77).U16(kOpWritten).U16(0).U32(0);
    good.Text(u"E:\\");
    TraceRecordView record;
    EXPECT_EQ(ReadTraceRecord(good.bytes.data(), good.bytes.size(), record), good.bytes.size());
    EXPECT_EQ(record.sequence, 9u);
    EXPECT_EQ(record.fileName, u"E:\\");
    EXPECT_EQ(record.operations, kOpWritten);
    EXPECT_EQ(record.localTime, 77u);
    // Too few bytes for the record's own size gives 0, which tells the caller to wait for more
    // bytes, not that the record is broken.
    EXPECT_EQ(ReadTraceRecord(good.bytes.data(), 1, record), 0u);
    EXPECT_EQ(ReadTraceRecord(good.bytes.data(), good.bytes.size() - 1, record), 0u);

    std::vector<std::uint8_t> tooSmall = good.bytes;
    // A size of 0x20 is smaller than the 48-byte header, so the record is rejected.
    tooSmall[0] = 0x20;
    EXPECT_EQ(ReadTraceRecord(tooSmall.data(), tooSmall.size(), record), SIZE_MAX);

    std::vector<std::uint8_t> unterminated = good.bytes;
    // This overwrites the low byte of the final NUL, so the name has no terminator within the
    // record.
    unterminated[unterminated.size() - 2] = 'x';
    EXPECT_EQ(ReadTraceRecord(unterminated.data(), unterminated.size(), record), SIZE_MAX);

    std::vector<std::uint8_t> outside = good.bytes;
    outside[0x1C] = 0x80;  // user name offset past the record
    EXPECT_EQ(ReadTraceRecord(outside.data(), outside.size(), record), SIZE_MAX);
}

}  // namespace
}  // namespace kavflt::testing
