// A burst of file operations larger than the trace buffer, on the connected driver: records wait
// for the client to make room instead of being lost, a client that stops reading holds them only
// for the bound and is told how many it lost, and a client that closes releases them at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core_test_host.h"
#include "kavservicedll/kavfilter/sys/TraceRecord.h"
#include "support/command.h"

namespace kavflt::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kForever = std::chrono::minutes(10);
// Bounds the test's own waits: far beyond what any run needs, so that a hang fails the test
// instead of stopping the suite.
constexpr auto kGenerous = 120s;

std::u16string FileName(int writer, int file) {
    const std::string name = "\\burst\\w" + std::to_string(writer) + "f" + std::to_string(file);
    return std::u16string(name.begin(), name.end());
}

class TraceRoomWait : public ConnectedVolume {
protected:
    void SetUp() override {
        ConnectedVolume::SetUp();
        SetAction(kActionTrace);
    }

    // `writers` threads each write `files` files, one record each; they end once every record
    // was appended or dropped.
    void StartWriters(int writers, int files) {
        total_ = writers * files;
        for (int w = 0; w < writers; ++w) {
            writers_.push_back(std::async(std::launch::async, [this, w, files] {
                for (int f = 0; f < files; ++f) WriteFile(w, f);
            }));
        }
    }
    // Whether every writer ended within the test's bound.
    bool WritersEnded() {
        bool ended = true;
        for (auto& writer : writers_)
            ended = writer.wait_for(kGenerous) == std::future_status::ready && ended;
        return ended;
    }
    bool WritersEndedNow() {
        for (auto& writer : writers_)
            if (writer.wait_for(0s) != std::future_status::ready) return false;
        return true;
    }
    bool WaitForFullBuffer() {
        return WaitUntil([&] { return !host.ReportsWith("trace buffer is full").empty(); },
                         kGenerous, 5ms);
    }
    // The records lost, as the driver told in its reports.
    std::uint64_t ReportedLosses() {
        std::uint64_t lost = 0;
        const std::regex count("([0-9]+) trace records? (was|were) lost");
        for (const std::string& line : host.ReportsWith("lost")) {
            std::smatch match;
            if (std::regex_search(line, match, count)) lost += std::stoull(match[1]);
        }
        return lost;
    }

    void WriteFile(int writer, int file) {
        // A key of its own for every open, as a file object has.
        const std::uint64_t key = 0x10000 + static_cast<std::uint64_t>(writer) * 0x10000 + file;
        Open(key, FileName(writer, file), FILE_WRITE_DATA);
        std::uint8_t byte = 'x';
        filter->Write(key, User(), &byte, 1, 0);
        FileBelow below(1);
        filter->Cleanup(key, below);
    }

    int total_ = 0;
    std::vector<std::future<void>> writers_;
};

struct BurstCase {
    const char* name;
    int writers;
    int filesPerWriter;  // together several times what the buffer holds
};

void PrintTo(const BurstCase& burst, std::ostream* out) {
    *out << burst.name;
}

class PausingReader : public TraceRoomWait, public ::testing::WithParamInterface<BurstCase> {};

// The reader takes nothing until a record waits for room, then reads on: every record of the
// burst arrives, numbered without a gap; one writer's records keep their order.
TEST_P(PausingReader, BurstLargerThanTheBufferLosesNoRecord) {
    const BurstCase& burst = GetParam();
    driver.SetTraceRoomWait(kForever);
    StartWriters(burst.writers, burst.filesPerWriter);
    ASSERT_TRUE(WaitForFullBuffer());

    std::vector<TraceRecordView> records;
    WaitUntil(
        [&] {
            const bool ended = WritersEndedNow();
            const std::vector<TraceRecordView> taken = TakeRecords(driver);
            records.insert(records.end(), taken.begin(), taken.end());
            return records.size() >= static_cast<std::size_t>(total_) || (ended && taken.empty());
        },
        kGenerous, 1ms);
    ASSERT_TRUE(WritersEnded());

    ASSERT_EQ(records.size(), static_cast<std::size_t>(total_));
    std::set<std::uint32_t> sequences;
    std::set<std::u16string> names;
    for (const TraceRecordView& record : records) {
        sequences.insert(record.sequence);
        names.insert(record.fileName);
        EXPECT_EQ(record.operations, kOpWritten);
    }
    EXPECT_EQ(names.size(), records.size());
    EXPECT_EQ(sequences.size(), records.size());
    EXPECT_EQ(*sequences.rbegin(), static_cast<std::uint32_t>(total_));
    if (burst.writers == 1) {
        for (std::size_t i = 1; i < records.size(); ++i)
            EXPECT_EQ(records[i].sequence, records[i - 1].sequence + 1) << i;
    }
    EXPECT_TRUE(host.ReportsWith("lost").empty());
    EXPECT_FALSE(host.ReportsWith("waited for room in the trace buffer").empty());
}

INSTANTIATE_TEST_SUITE_P(Writers, PausingReader,
                         ::testing::Values(BurstCase{"OneWriter", 1, 600},
                                           BurstCase{"FourWriters", 4, 150}),
                         [](const auto& test) { return std::string(test.param.name); });

// A client that holds the device and reads nothing: the writers go on once the bound has run
// out, each record is either in the buffer or counted as lost, and the next read ends the
// losses and tells their number.
TEST_F(TraceRoomWait, ClientThatStopsReadingHoldsWritersOnlyForTheBound) {
    driver.SetTraceRoomWait(100ms);
    StartWriters(2, 300);
    ASSERT_TRUE(WritersEnded());
    ASSERT_EQ(host.ReportsWith("has not read the trace").size(), 1u);

    const std::size_t buffered = TakeRecords(driver).size();
    EXPECT_GT(buffered, 0u);
    const std::vector<std::string> resumed = host.ReportsWith("reads the trace again");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(buffered + ReportedLosses(), static_cast<std::size_t>(total_)) << resumed[0];

    // Reading ended the losses: the next record is kept.
    WriteFile(7, 0);
    const std::vector<TraceRecordView> after = TakeRecords(driver);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].fileName, u"E:" + FileName(7, 0));
    EXPECT_EQ(host.ReportsWith("has not read the trace").size(), 1u);
}

// Closing the device releases the writers waiting for room, whatever the bound: with no client
// nothing waits. A writer that was already past its check when the device closed may still
// leave its record; the next client's trace starts empty all the same.
TEST_F(TraceRoomWait, ClosingTheDeviceReleasesWaitingWriters) {
    driver.SetTraceRoomWait(kForever);
    StartWriters(2, 300);
    ASSERT_TRUE(WaitForFullBuffer());
    driver.CloseControl();
    EXPECT_TRUE(WritersEnded());
    ASSERT_EQ(driver.OpenControl(), STATUS_SUCCESS);
    EXPECT_EQ(TakeRecords(driver).size(), 0u);
    driver.CloseControl();
    EXPECT_TRUE(host.ReportsWith("lost").empty());
}

}  // namespace
}  // namespace kavflt::testing
