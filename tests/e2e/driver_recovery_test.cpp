// The filter driver killed under a running product: the service manager restarts it, the
// service opens its control device again and gives every volume its action back, and no write
// reaches a closed stick at any moment in between.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "device_control_fixture.h"

namespace devicecontrol {
namespace {

using ::testing::HasSubstr;

constexpr char kDriverBack[] = "INFO KavFilter, the filter driver is back";
constexpr char kDriverGone[] = "ERROR KavFilter, the filter driver is gone";

struct RecoveryCase {
    const char* name;
    int right;  // dwRight of the stick's row; -1 for none (blocked)
    int mode;   // the device mode the service gives the stick
    bool reads;
};

// The stick's row in `thrusted`, by its vendor and product.
std::string ThrustedRowFor(int right) {
    return "INSERT OR REPLACE INTO thrusted (dwDeviceType, dwVid, dwPid, szSerialNo, dwRight, "
           "use_whitelist, file_types, ft_rule) VALUES (1, " +
           std::to_string(kStickVid) + ", " + std::to_string(kStickPid) + ", '', " +
           std::to_string(right) + ", 0, '', 1)";
}

void PrintTo(const RecoveryCase& c, std::ostream* out) {
    *out << c.name;
}

class DriverRecoveryTest : public DeviceControlTest,
                           public ::testing::WithParamInterface<RecoveryCase> {
protected:
    // Writes to the stick without pause from another thread until stopped: new files, and
    // appends to the one it holds.
    class Writer {
    public:
        explicit Writer(const Stick& stick)
            : thread_([this, drive = stick.drive.string()] {
                  for (int i = 0; !stop_; ++i) {
                      Shell("echo leak > " + drive + "/leak-" + std::to_string(i) +
                            ".txt; echo leak >> " + drive + "/a.txt");
                      ++attempts_;
                  }
              }) {}
        ~Writer() { Stop(); }
        int Stop() {
            stop_ = true;
            if (thread_.joinable()) thread_.join();
            return attempts_;
        }

    private:
        std::atomic<bool> stop_ = false;
        std::atomic<int> attempts_ = 0;
        std::thread thread_;
    };

    static plat::DWORD KillDriver() {
        const plat::DWORD pid = StatusOf(u"KavFlt").processId;
        plat::process::Identity driver;
        EXPECT_TRUE(plat::process::IdentityOf(pid, driver));
        EXPECT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        EXPECT_TRUE(WaitUntil([&] { return !plat::process::IsAlive(driver); }, 10s));
        return pid;
    }
};

TEST_P(DriverRecoveryTest, KilledDriverComesBackAndNoWriteGetsThrough) {
    const RecoveryCase& c = GetParam();
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    const Stick stick = PlugStick('E');
    ASSERT_TRUE(WaitUntil([&] { return ConnectedColumn(stick) == "1"; }, kDecisionBound));
    if (c.right >= 0) {
        StopProduct();
        ASSERT_FALSE(HasFatalFailure());
        ExecOnDatabase(ThrustedRowFor(c.right));
        StartProduct();
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(stick, c.mode)); }, kDecisionBound))
        << ReadLog();
    const std::string before = BackingState(stick);

    for (int kill = 1; kill <= 2; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        Writer writer(stick);
        const plat::DWORD killed = KillDriver();
        ASSERT_TRUE(WaitUntil(
            [&] {
                return LinesStartingWith(kDriverBack) >= static_cast<size_t>(kill) &&
                       Running(u"KavFlt") && StatusOf(u"KavFlt").processId != killed;
            },
            kServiceBound))
            << ReadLog();
        EXPECT_TRUE(OnDriverMount(stick));
        // Enforcement is back: the writer keeps being refused for a while after the return.
        const int attempts = writer.Stop();
        EXPECT_GT(attempts, 0);
        EXPECT_EQ(BackingState(stick), before) << "a write got through";
        EXPECT_EQ(Readable(stick), c.reads);
        const CommandResult write = Shell("cp /etc/hostname " + stick.drive.string() + "/x");
        EXPECT_NE(write.exitCode, 0);
        EXPECT_THAT(write.err, HasSubstr("Permission denied"));
    }
    EXPECT_EQ(LinesStartingWith(kDriverGone), 2u);
    // The service's own rights are the driver's again: a newly plugged stick is decided.
    const Stick second = PlugStick('F', "5D6E7F8091A2B3C4D5E6");
    EXPECT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(second, c.mode)); }, kDecisionBound))
        << ReadLog();
    EXPECT_EQ(Readable(second), c.reads);
}

INSTANTIATE_TEST_SUITE_P(Rights, DriverRecoveryTest,
                         ::testing::Values(RecoveryCase{"Blocked", -1, 0, false},
                                           RecoveryCase{"ReadOnly", 10, 2, true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace devicecontrol
