// Failure actions of the model's service manager: kept with the service, and carried out by the
// keeper when the service's process ends without reporting its stop.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "sample_service_fixture.h"
#include "support/command.h"
#include "support/temp_machine.h"

using namespace plat;
using namespace plat::scm;
using namespace std::chrono_literals;

namespace {

// Restart delay in milliseconds. StaysDown watches 20 times this, 2 s, for a restart that must not
// come.
constexpr DWORD kShortDelayMs = 100;

// Each test gets the keeper copied into the model plus a demand-start Sample service running the
// fixture's sample program.
class FailureActionsTest : public SampleServiceTest {
protected:
    void SetUp() override {
        SampleServiceTest::SetUp();
        if (HasFatalFailure()) return;
        // Copied to Windows\System32 on the model's C: drive, the same image path TearDown later
        // matches to kill the keeper's processes.
        std::filesystem::copy_file(BinDir() / "scmkeeper",
                                   machine_.driveC() / "Windows" / "System32" / "scmkeeper.exe");
        ASSERT_EQ(Service::Create(manager_, u"Sample", u"Sample service", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  u"\"C:\\Program Files\\Sample\\sample.exe\"", service_),
                  ERROR_SUCCESS);
    }

    // The keeper first, so that it cannot bring back the service killed after it.
    void TearDown() override {
        KillEveryProcessOf(machine_.driveC() / "Windows" / "System32" / "scmkeeper.exe");
        KillEveryProcessOf(machine_.driveC() / "Program Files" / "Sample" / "sample.exe");
    }

    // Matches each snapshot process's /proc/<pid>/exe link against the host image path, so copies
    // started by the keeper are found too. A process that has exited or cannot be read sets ec and
    // is skipped.
    static void KillEveryProcessOf(const std::filesystem::path& image) {
        std::vector<process::ProcessEntry> processes;
        process::Snapshot(processes);
        for (const auto& entry : processes) {
            std::error_code ec;
            const auto exe = std::filesystem::read_symlink(
                "/proc/" + std::to_string(entry.processId) + "/exe", ec);
            if (!ec && exe == image) kill(static_cast<pid_t>(entry.processId), SIGKILL);
        }
    }

    // The QueryStatus result is ignored, so on failure this returns whatever the call left in a
    // default ServiceStatus.
    ServiceStatus Status() {
        ServiceStatus status;
        service_.QueryStatus(status);
        return status;
    }

    bool WaitRunning() {
        return WaitUntil([&] { return Status().currentState == SERVICE_RUNNING; }, 20s);
    }

    // Kills the running service's process; its process id.
    DWORD KillService() {
        const DWORD pid = Status().processId;
        process::Identity identity;
        EXPECT_TRUE(process::IdentityOf(pid, identity));
        EXPECT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
        EXPECT_TRUE(WaitUntil([&] { return !process::IsAlive(identity); }, 10s));
        return pid;
    }

    // Whether the service, once stopped, stays down long enough for a restart to have come
    // many times over.
    bool StaysDown() {
        return WaitUntil([&] { return Status().currentState == SERVICE_STOPPED; }, 10s) &&
               !WaitUntil([&] { return Status().currentState != SERVICE_STOPPED; },
                          std::chrono::milliseconds(20 * kShortDelayMs));
    }

    Service service_;
};

TEST_F(FailureActionsTest, ActionsAreKeptWithTheServiceAndCheckedWhenChanged) {
    FailureActions read;
    ASSERT_EQ(service_.QueryFailureActions(read), ERROR_SUCCESS);
    // A newly created service has no failure actions.
    EXPECT_EQ(read, FailureActions{});

    // Two restarts, after 1000 and then 5000 ms, followed by no action.
    const FailureActions restartTwice{
        3600, {{SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}}};
    struct Case {
        const char* what;
        FailureActions actions;
        WinError expected;
    };
    // Only the first case is accepted. The loop checks after every call that restartTwice is still
    // stored. Reboot and command actions are unsupported, action 7 is invalid, and so is one
    // action beyond kMaxFailureActions.
    const Case cases[] = {
        {"restarts, then nothing", restartTwice, ERROR_SUCCESS},
        {"a reboot", {0, {{SC_ACTION_REBOOT, 0}}}, ERROR_NOT_SUPPORTED},
        {"a command", {0, {{SC_ACTION_RUN_COMMAND, 0}}}, ERROR_NOT_SUPPORTED},
        {"an unknown action", {0, {{7, 0}}}, ERROR_INVALID_PARAMETER},
        {"too many actions",
         {0, std::vector<ScAction>(kMaxFailureActions + 1, {SC_ACTION_RESTART, 0})},
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(service_.ChangeFailureActions(c.actions), c.expected) << c.what;
        ASSERT_EQ(service_.QueryFailureActions(read), ERROR_SUCCESS);
        EXPECT_EQ(read, restartTwice) << c.what << ": a refused change changes nothing";
    }

    // Whoever may not start the service may not have it restarted.
    Service configOnly;
    ASSERT_EQ(Service::Open(manager_, u"Sample", SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG,
                            configOnly),
              ERROR_SUCCESS);
    // Setting a restart is refused on a handle without SERVICE_START. Clearing the actions with an
    // empty set needs only configuration rights.
    EXPECT_EQ(configOnly.ChangeFailureActions({0, {{SC_ACTION_RESTART, 0}}}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(configOnly.ChangeFailureActions({}), ERROR_SUCCESS);

    // A damaged value reads as an error, not as actions.
    reg::Key key;
    ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine,
                             u"SYSTEM\\CurrentControlSet\\Services\\Sample", key),
              ERROR_SUCCESS);
    // Overwrites the stored value with three arbitrary bytes.
    const std::uint8_t damaged[] = {1, 2, 3};
    ASSERT_EQ(key.SetValue(u"FailureActions", reg::REG_BINARY, damaged, sizeof damaged),
              ERROR_SUCCESS);
    EXPECT_EQ(service_.QueryFailureActions(read), ERROR_INVALID_DATA);
}

TEST_F(FailureActionsTest, KilledServiceIsRestartedByItsActions) {
    // Restart once after 100 ms, then take no action.
    ASSERT_EQ(service_.ChangeFailureActions(
                  {3600, {{SC_ACTION_RESTART, kShortDelayMs}, {SC_ACTION_NONE, 0}}}),
              ERROR_SUCCESS);
    ASSERT_EQ(service_.Start(), ERROR_SUCCESS);
    ASSERT_TRUE(WaitRunning());

    // The first failure: restarted, as a new process.
    const DWORD first = KillService();
    ASSERT_TRUE(WaitRunning());
    // The restart is a new process, so its id differs from the killed one.
    EXPECT_NE(Status().processId, first);

    // The second failure takes the second action: none.
    KillService();
    EXPECT_TRUE(StaysDown());
    // A process killed without reporting its stop leaves ERROR_PROCESS_ABORTED as the exit code.
    EXPECT_EQ(Status().win32ExitCode, ERROR_PROCESS_ABORTED);
}

TEST_F(FailureActionsTest, OrderlyStopAndServicesWithoutRestartStayDown) {
    struct Case {
        const char* what;
        FailureActions actions;
        bool kill;  // else stopped through its handler
    };
    // The first case has a restart action, yet must stay down because the stop went through the
    // service's handler. The other two have no restart to take.
    const Case cases[] = {
        {"stopped in order", {0, {{SC_ACTION_RESTART, kShortDelayMs}}}, false},
        {"killed without actions", {}, true},
        {"killed with no restart among the actions", {0, {{SC_ACTION_NONE, 0}}}, true},
    };
    // Every case reuses the one Sample service. StaysDown leaves it stopped, so the next Start can
    // succeed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(service_.ChangeFailureActions(c.actions), ERROR_SUCCESS);
        ASSERT_EQ(service_.Start(), ERROR_SUCCESS);
        ASSERT_TRUE(WaitRunning());
        if (c.kill) {
            KillService();
        } else {
            ServiceStatus status;
            ASSERT_EQ(service_.Control(SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
        }
        EXPECT_TRUE(StaysDown());
    }
}

TEST_F(FailureActionsTest, DisabledServiceIsNotRestarted) {
    // A 10 × 100 = 1000 ms delay leaves time to disable the service before the keeper acts.
    ASSERT_EQ(service_.ChangeFailureActions({0, {{SC_ACTION_RESTART, 10 * kShortDelayMs}}}),
              ERROR_SUCCESS);
    ASSERT_EQ(service_.Start(), ERROR_SUCCESS);
    ASSERT_TRUE(WaitRunning());
    KillService();
    // Disabled while the keeper waits out the delay.
    ASSERT_EQ(service_.ChangeConfig(SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE),
              ERROR_SUCCESS);
    // Once the delay ends, the keeper must not start the now disabled service.
    EXPECT_TRUE(StaysDown());
}

}  // namespace
