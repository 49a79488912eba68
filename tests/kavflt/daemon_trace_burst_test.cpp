// cp of many small files onto a traced drive, far more records than the driver's buffer holds,
// while the connected client does not read: the file operations wait for it, so that a client
// that reads later still gets a record of every file; one that never reads holds them only for
// the driver's bound and learns how many it lost; one that closes lets them go at once.
#include <gmock/gmock.h>

#include <regex>

#include "daemon_fixture.h"

namespace daemon_test {
namespace {

constexpr int kFiles = 600;  // some five times what the buffer holds
const std::string kBurstPrefix = "E:\\burst\\";

class TraceBurstTest : public DaemonTest {
protected:
    TraceBurstTest() { startDriver_ = false; }

    void TearDown() override {
        if (copy_ > 0) WaitExit(copy_, 60s);
        session_.reset();
        DaemonTest::TearDown();
    }

    // The driver with a trace wait of `waitMs`, a traced stick at E: and a connected client.
    void StartTracing(const std::string& waitMs) {
        driverArgs_ = {"--trace-wait", waitMs};
        ASSERT_NO_FATAL_FAILURE(StartDriver());
        PlugStick({});
        ASSERT_TRUE(WaitFiltered()) << LogText();
        session_ = std::make_unique<DriverSession>(log());
        ASSERT_EQ(session_->Run("version").outcome, "ok") << LogText();
        ASSERT_EQ(session_->Run("set-volume-action E:\\ 4").outcome, "ok") << LogText();
    }

    // Starts `cp -r` of a folder of kFiles one-byte files onto E:\burst.
    void StartCopy() {
        const fs::path source = root().parent_path() / "burst";
        fs::create_directories(source);
        for (int i = 0; i < kFiles; ++i) std::ofstream(source / ("f" + std::to_string(i))) << 'x';
        copy_ = StartProcess({"/bin/cp", "-r", source.string(), drive().string()},
                             root().parent_path() / "cp.log", nullptr, nullptr);
        ASSERT_GT(copy_, 0);
    }
    // The exit code of the copy, -1 when it did not end within the test's generous bound.
    int CopyExit() {
        const int code = WaitExit(copy_, 120s);
        copy_ = -1;
        return code;
    }

    bool LogSays(const std::string& text) const {
        return LogText().find(text) != std::string::npos;
    }
    bool WaitUntilLogSays(const std::string& text) {
        return WaitUntil([&] { return LogSays(text); }, 120s);
    }
    // Write records of the burst's files the client has taken so far.
    std::size_t BurstRecords() const {
        std::set<std::string> files;
        for (const TraceLine& record : session_->records())
            if (record.name.rfind(kBurstPrefix, 0) == 0 && record.flags == "written")
                files.insert(record.name);
        return files.size();
    }
    // The records the driver's log says were lost.
    std::size_t LoggedLosses() const {
        const std::regex lost("([0-9]+) trace records? (was|were) lost");
        std::size_t count = 0;
        std::stringstream text(LogText());
        for (std::string line; std::getline(text, line);) {
            std::smatch match;
            if (std::regex_search(line, match, lost)) count += std::stoul(match[1]);
        }
        return count;
    }

    std::unique_ptr<DriverSession> session_;
    pid_t copy_ = -1;
};

// The client reads nothing until file operations wait for it, answers a control request while
// they wait, then reads on: a record of every file, none lost.
TEST_F(TraceBurstTest, ClientThatReadsLateGetsEveryRecord) {
    ASSERT_NO_FATAL_FAILURE(StartTracing("600000"));
    ASSERT_NO_FATAL_FAILURE(StartCopy());
    ASSERT_TRUE(WaitUntilLogSays("trace buffer is full")) << LogText();
    EXPECT_EQ(session_->Run("version").outcome, "ok");

    WaitUntil(
        [&] {
            session_->TakeTrace();
            return BurstRecords() == kFiles;
        },
        120s);
    EXPECT_EQ(CopyExit(), 0);
    EXPECT_EQ(BurstRecords(), static_cast<std::size_t>(kFiles));
    EXPECT_FALSE(LogSays(" lost")) << LogText();
}

// A client that holds the device and stops reading: the copy ends all the same, the driver
// logs the losses, and every file is either in the trace or counted as lost.
TEST_F(TraceBurstTest, ClientThatStopsReadingHoldsTheCopyOnlyForTheBound) {
    ASSERT_NO_FATAL_FAILURE(StartTracing("300"));
    ASSERT_NO_FATAL_FAILURE(StartCopy());
    EXPECT_EQ(CopyExit(), 0);
    ASSERT_TRUE(WaitUntilLogSays("has not read the trace")) << LogText();
    EXPECT_EQ(session_->Run("version").outcome, "ok");

    WaitUntil(
        [&] {
            session_->TakeTrace();
            return BurstRecords() + LoggedLosses() >= kFiles;
        },
        60s);
    EXPECT_GT(LoggedLosses(), 0u);
    EXPECT_EQ(BurstRecords() + LoggedLosses(), static_cast<std::size_t>(kFiles)) << LogText();
}

// A client that closes the device while file operations wait for it releases them at once,
// long before their bound.
TEST_F(TraceBurstTest, ClosingTheDeviceLetsWaitingOperationsGo) {
    ASSERT_NO_FATAL_FAILURE(StartTracing("600000"));
    ASSERT_NO_FATAL_FAILURE(StartCopy());
    ASSERT_TRUE(WaitUntilLogSays("trace buffer is full")) << LogText();
    EXPECT_EQ(session_->Close(), 0);
    EXPECT_EQ(CopyExit(), 0);
}

}  // namespace
}  // namespace daemon_test
