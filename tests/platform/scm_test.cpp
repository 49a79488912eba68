/*
 * Tests starting, stopping, controlling and securing a single service, Sample, in the model's
 * service manager, plus the access check that grants rights from an ACL and a token's SIDs.
 * CreateSample registers Sample with a quoted image path, then writes a TestMode DWORD into its
 * service key. The tests expect mode 1 to exit before connecting and mode 3 to show start pending
 * before running. TearDown kills any Sample process still running.
 */
#include "platform/scm.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/registry.h"
#include "sample_service_fixture.h"
#include "support/command.h"
#include "support/temp_machine.h"

using namespace plat;
using namespace plat::scm;
using namespace std::chrono_literals;

namespace {

class ScmTest : public SampleServiceTest {
protected:
    void TearDown() override { KillIfRunning(u"Sample"); }

    // The quotes keep the space in "Program Files" from splitting the command line.
    Service CreateSample(DWORD testMode, DWORD startType = SERVICE_DEMAND_START,
                         const std::u16string& image = u"C:\\Program Files\\Sample\\sample.exe") {
        Service service;
        EXPECT_EQ(
            Service::Create(manager_, u"Sample", u"Sample service", SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, startType, u"\"" + image + u"\"", service),
            ERROR_SUCCESS);
        reg::Key key;
        EXPECT_EQ(reg::Key::Open(reg::Hive::LocalMachine,
                                 u"SYSTEM\\CurrentControlSet\\Services\\Sample", key),
                  ERROR_SUCCESS);
        key.SetValue(u"TestMode", reg::REG_DWORD, &testMode, sizeof testMode);
        return service;
    }

    // Any query failure reads as "not in this state", which suits WaitUntil polling.
    static bool StateIs(Service& service, DWORD state) {
        ServiceStatus status;
        return service.QueryStatus(status) == 0 && status.currentState == state;
    }
};

TEST_F(ScmTest, StartRunsTheImageAndStopGoesThroughItsHandler) {
    Service service = CreateSample(0);
    ASSERT_EQ(service.Start(), ERROR_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return StateIs(service, SERVICE_RUNNING); }, 10s));
    ServiceStatus status;
    ASSERT_EQ(service.QueryStatus(status), ERROR_SUCCESS);
    // The sample accepts only the stop control.
    EXPECT_EQ(status.controlsAccepted, SERVICE_ACCEPT_STOP);
    process::Identity identity;
    // The identity is taken while the process runs, so the later wait can tell when that exact
    // process has ended.
    ASSERT_TRUE(process::IdentityOf(status.processId, identity));

    // A second Start on a running service is refused.
    EXPECT_EQ(service.Start(), ERROR_SERVICE_ALREADY_RUNNING);
    ASSERT_EQ(service.Control(SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
    EXPECT_TRUE(WaitUntil([&] { return StateIs(service, SERVICE_STOPPED); }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return !process::IsAlive(identity); }, 10s));
    // Once stopped, a further stop is refused as not active.
    EXPECT_EQ(service.Control(SERVICE_CONTROL_STOP, status), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ScmTest, AServiceWhoseProcessDiedReadsAsStoppedAndStartsAgain) {
    Service service = CreateSample(0);
    ASSERT_EQ(service.Start(), ERROR_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return StateIs(service, SERVICE_RUNNING); }, 10s));
    ServiceStatus status;
    service.QueryStatus(status);
    // Killed without reporting a stop, so the manager must notice the dead process itself.
    ASSERT_EQ(kill(static_cast<pid_t>(status.processId), SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return StateIs(service, SERVICE_STOPPED); }, 10s));
    service.QueryStatus(status);
    EXPECT_EQ(status.win32ExitCode, ERROR_PROCESS_ABORTED);
    // Start succeeds again because the service reads as stopped.
    EXPECT_EQ(service.Start(), ERROR_SUCCESS);
}

TEST_F(ScmTest, StartFailures) {
    struct Case {
        const char* what;
        DWORD testMode;
        DWORD startType;
        const char16_t* image;
        WinError expected;
    };
    // Disabled is refused before anything runs. A missing image and a path that is not an
    // executable both give ERROR_FILE_NOT_FOUND, and mode 1 gives ERROR_PROCESS_ABORTED. Every
    // case must leave the service stopped.
    const Case cases[] = {
        {"disabled", 0, SERVICE_DISABLED, u"C:\\Program Files\\Sample\\sample.exe",
         ERROR_SERVICE_DISABLED},
        {"image missing", 0, SERVICE_DEMAND_START, u"C:\\Program Files\\Sample\\none.exe",
         ERROR_FILE_NOT_FOUND},
        {"image not executable", 0, SERVICE_DEMAND_START, u"C:\\Windows\\System32\\config",
         ERROR_FILE_NOT_FOUND},
        {"process exits before connecting", 1, SERVICE_DEMAND_START,
         u"C:\\Program Files\\Sample\\sample.exe", ERROR_PROCESS_ABORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Service service = CreateSample(c.testMode, c.startType, c.image);
        EXPECT_EQ(service.Start(), c.expected);
        EXPECT_TRUE(StateIs(service, SERVICE_STOPPED));
        reg::Key services;
        ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services",
                                 services),
                  ERROR_SUCCESS);
        // Deleting the service key lets the next case create Sample afresh.
        ASSERT_EQ(services.DeleteTree(u"Sample"), ERROR_SUCCESS);
    }
}

TEST_F(ScmTest, StartPendingProgressIsVisibleBeforeRunning) {
    Service service = CreateSample(3);
    // Under mode 3, Start returns while the service still reports start pending.
    ASSERT_EQ(service.Start(), ERROR_SUCCESS);
    ServiceStatus status;
    ASSERT_EQ(service.QueryStatus(status), ERROR_SUCCESS);
    EXPECT_EQ(status.currentState, SERVICE_START_PENDING);
    EXPECT_TRUE(WaitUntil([&] { return StateIs(service, SERVICE_RUNNING); }, 10s));
    EXPECT_EQ(service.Control(SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
}

TEST_F(ScmTest, ControlsNeedTheRightsTheServiceWasOpenedWith) {
    CreateSample(0);
    Service queryOnly;
    // Opened by the lower-case name; name() gives the stored spelling.
    ASSERT_EQ(Service::Open(manager_, u"sample", SERVICE_QUERY_STATUS, queryOnly), ERROR_SUCCESS);
    EXPECT_EQ(queryOnly.name(), u"Sample");
    // Both calls need rights beyond SERVICE_QUERY_STATUS, which is all this handle holds.
    EXPECT_EQ(queryOnly.Start(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(queryOnly.ChangeConfig(SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE),
              ERROR_ACCESS_DENIED);
    Service missing;
    EXPECT_EQ(Service::Open(manager_, u"Nothing", SERVICE_QUERY_STATUS, missing),
              ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ScmTest, TheDescriptorDecidesWhoMayOpenTheService) {
    Service service = CreateSample(0);
    security::Acl acl;
    ASSERT_EQ(service.QuerySecurity(acl), ERROR_SUCCESS);
    // A new service carries DefaultServiceAcl.
    EXPECT_EQ(acl, DefaultServiceAcl());
    // Administrators lose the right to change the configuration.
    for (auto& ace : acl) {
        // Clears that one bit from each administrators entry and leaves every other bit.
        if (ace.sid == security::WinBuiltinAdministratorsSid) ace.mask &= ~SERVICE_CHANGE_CONFIG;
    }
    ASSERT_EQ(service.SetSecurity(acl), ERROR_SUCCESS);
    Service again;
    // A request for the removed right now fails, while rights the entries still grant open as
    // before.
    EXPECT_EQ(Service::Open(manager_, u"Sample", SERVICE_CHANGE_CONFIG, again),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(Service::Open(manager_, u"Sample", SERVICE_QUERY_CONFIG | SERVICE_START, again),
              ERROR_SUCCESS);
}

TEST(AccessCheckTest, DenyEntriesWinAndEveryRequestedBitMustBeGranted) {
    using namespace security;
    // Worked cases: World alone asking 0x3 lacks 0x2 and is refused. World with Administrators
    // asking 0x7 gets 0x1 from the first entry and 0x6 from the third. Interactive with
    // Administrators is denied 0x2 despite the third entry, but still gets 0x4. LocalSystem
    // matches no entry.
    const Acl acl = {{AceType::Allow, 0x1, WinWorldSid},
                     {AceType::Deny, 0x2, WinInteractiveSid},
                     {AceType::Allow, 0x6, WinBuiltinAdministratorsSid}};
    struct Case {
        std::vector<DWORD> token;
        DWORD desired;
        bool granted;
    };
    const Case cases[] = {
        {{WinWorldSid}, 0x1, true},
        {{WinWorldSid}, 0x3, false},
        {{WinWorldSid, WinBuiltinAdministratorsSid}, 0x7, true},
        {{WinInteractiveSid, WinBuiltinAdministratorsSid}, 0x2, false},
        {{WinInteractiveSid, WinBuiltinAdministratorsSid}, 0x4, true},
        {{WinLocalSystemSid}, 0x1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(AccessGranted(acl, c.token, c.desired), c.granted);
}

}  // namespace
