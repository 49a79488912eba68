// The buffer between the filters and the service: repeated records within a second are
// dropped until the service reads, a full buffer with no client drops at once, and reads cut
// records anywhere.
#include <gtest/gtest.h>

#include <chrono>

#include "core_test_host.h"
#include "kavservicedll/kavfilter/sys/TraceBuffer.h"
#include "kavservicedll/kavfilter/sys/TraceRecord.h"

namespace kavflt::testing {
namespace {

constexpr std::uint64_t kSecond = 10'000'000;

class DuplicateRecords : public ConnectedVolume {
protected:
    void SetUp() override {
        ConnectedVolume::SetUp();
        SetAction(kActionTrace);
    }
    // One open, the given operations, one close.
    void Touch(const std::u16string& name, std::uint16_t operations) {
        ASSERT_TRUE(Open(0x3000, name, FILE_READ_DATA | FILE_WRITE_DATA).track);
        if (operations & kOpRead) filter->Read(0x3000);
        if (operations & kOpWritten) {
            std::uint8_t byte = 'x';
            ASSERT_EQ(filter->Write(0x3000, User(), &byte, 1, 0), STATUS_SUCCESS);
        }
        FileBelow file(1);
        filter->Cleanup(0x3000, file);
    }
};

TEST_F(DuplicateRecords, SameNameAndFlagsWithinASecondAreDroppedUntilRead) {
    Touch(u"\\a.txt", kOpRead);
    host.now += kSecond - 1;
    Touch(u"\\a.txt", kOpRead);     // dropped, but numbered
    Touch(u"\\A.txt", kOpRead);     // names compare with case
    Touch(u"\\A.txt", kOpWritten);  // other flags
    std::vector<TraceRecordView> records = TakeRecords(driver);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].sequence, 1u);
    EXPECT_EQ(records[1].sequence, 3u);
    EXPECT_EQ(records[1].fileName, u"E:\\A.txt");
    EXPECT_EQ(records[2].operations, kOpWritten);

    // The last record was read: the same record again is kept.
    Touch(u"\\A.txt", kOpWritten);
    ASSERT_EQ(TakeRecords(driver).size(), 1u);

    Touch(u"\\b.txt", kOpRead);
    host.now += kSecond;
    Touch(u"\\b.txt", kOpRead);  // a full second later
    EXPECT_EQ(TakeRecords(driver).size(), 2u);
}

// A record of `name` as a filter writes it, for the buffer's own tests.
std::vector<std::uint8_t> MakeRecord(std::uint32_t sequence, const std::u16string& name) {
    TraceRecordTexts texts;
    texts.volumeName = u"E:\\";
    texts.fileName = name;
    TraceRecordNumbers numbers;
    numbers.sequence = sequence;
    numbers.localTime = sequence * 2 * kSecond;
    numbers.operations = kOpRead;
    std::vector<std::uint8_t> record(TraceRecordSize(texts));
    WriteTraceRecord(texts, numbers, record.data());
    return record;
}

// No client reads, so nothing waits for room, however long a wait may be.
TEST(TraceBufferTest, FullBufferWithoutClientDropsAtOnceAndReadingMakesRoom) {
    TraceBuffer buffer;
    buffer.SetRoomWait(std::chrono::hours(1));
    const std::u16string name = u"\\" + std::u16string(1000, u'f');  // 2056-byte records
    const std::size_t recordSize = MakeRecord(0, name).size();
    const std::size_t fitting = kTraceBufferSize / recordSize;
    for (std::uint32_t i = 1; i <= fitting; ++i) {
        std::vector<std::uint8_t> record = MakeRecord(i, name);
        ASSERT_EQ(buffer.Append(record.data(), record.size()), TraceBuffer::Outcome::Appended) << i;
    }
    std::vector<std::uint8_t> extra = MakeRecord(100, name);
    EXPECT_EQ(buffer.Append(extra.data(), extra.size()), TraceBuffer::Outcome::NoRoom);

    std::vector<std::uint8_t> front(recordSize);
    ASSERT_EQ(buffer.Read(front.data(), front.size()), recordSize);
    TraceRecordView record;
    ASSERT_EQ(ReadTraceRecord(front.data(), front.size(), record), recordSize);
    EXPECT_EQ(record.sequence, 1u);
    EXPECT_EQ(buffer.Append(extra.data(), extra.size()), TraceBuffer::Outcome::Appended);
}

TEST(TraceBufferTest, ReadsEndingInsideRecordsLoseNothing) {
    TraceBuffer buffer;
    const std::u16string names[] = {u"\\one.txt", u"\\second\\two.txt", u"\\3.bin"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> record = MakeRecord(i + 1, names[i]);
        ASSERT_EQ(buffer.Append(record.data(), record.size()), TraceBuffer::Outcome::Appended);
    }

    // The service's way: keep what was read, take whole records off the front.
    std::vector<std::uint8_t> pending;
    std::vector<std::u16string> seen;
    std::uint8_t chunk[29];
    for (std::size_t read; (read = buffer.Read(chunk, sizeof chunk)) > 0;) {
        pending.insert(pending.end(), chunk, chunk + read);
        TraceRecordView record;
        std::size_t size;
        while ((size = ReadTraceRecord(pending.data(), pending.size(), record)) != 0) {
            ASSERT_NE(size, SIZE_MAX);
            seen.push_back(record.fileName);
            pending.erase(pending.begin(), pending.begin() + size);
        }
    }
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(seen,
              (std::vector<std::u16string>{u"E:\\one.txt", u"E:\\second\\two.txt", u"E:\\3.bin"}));
}

}  // namespace
}  // namespace kavflt::testing
