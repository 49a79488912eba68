// Listing the model's services: every service key with a type is one, in name order without
// regard to case, with its configured type, display name and live status; the masks choose by
// type and state, and a service the caller may not query stays out of the list.
#include "platform/scm_enum.h"

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/security.h"
#include "platform/text.h"
#include "sample_service_fixture.h"
#include "support/command.h"
#include "support/temp_machine.h"

using namespace plat;
using namespace plat::scm;
using namespace std::chrono_literals;

namespace {

// Adds three demand-start services of different types, one of them (beta) with no display name,
// plus Delta, a bare key that must not be listed.
class ScmEnumTest : public SampleServiceTest {
protected:
    void SetUp() override {
        SampleServiceTest::SetUp();
        // An ASSERT failure in the base SetUp only returns from that function, so this check keeps
        // the derived setup off a half-built machine.
        if (HasFatalFailure()) return;
        // Names chosen so that an order by case differs from the order without it.
        Create(u"beta", u"", SERVICE_KERNEL_DRIVER, u"C:\\Windows\\System32\\drivers\\beta.sys");
        Create(u"Alpha", u"Alpha Guard", SERVICE_WIN32_OWN_PROCESS,
               u"\"C:\\Program Files\\Sample\\sample.exe\"");
        Create(u"Gamma", u"Gamma Filter", SERVICE_FILE_SYSTEM_DRIVER,
               u"C:\\Windows\\System32\\drivers\\gamma.sys");
        // A service made without a display name has none to show.
        reg::Key beta;
        ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine,
                                 u"SYSTEM\\CurrentControlSet\\Services\\beta", beta),
                  ERROR_SUCCESS);
        // This delete must succeed, so Create stored a DisplayName value. Removing it tests
        // listing a service that has none.
        ASSERT_EQ(beta.DeleteValue(u"DisplayName"), ERROR_SUCCESS);
        // A bare key, as drivers' parameter keys often are, is no service.
        reg::Key bare;
        ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine,
                                   u"SYSTEM\\CurrentControlSet\\Services\\Delta", bare),
                  ERROR_SUCCESS);
    }

    // Only Alpha is ever started; the drivers are never run.
    void TearDown() override { KillIfRunning(u"Alpha"); }

    void Create(const std::u16string& name, const std::u16string& display, DWORD type,
                const std::u16string& image) {
        Service service;
        ASSERT_EQ(Service::Create(manager_, name, display, SERVICE_ALL_ACCESS, type,
                                  SERVICE_DEMAND_START, image, service),
                  ERROR_SUCCESS);
    }

    // Alpha running, as a started service process reports it.
    DWORD StartAlpha() {
        Service alpha;
        EXPECT_EQ(Service::Open(manager_, u"Alpha", SERVICE_START | SERVICE_QUERY_STATUS, alpha),
                  ERROR_SUCCESS);
        EXPECT_EQ(alpha.Start(), ERROR_SUCCESS);
        ServiceStatus status;
        EXPECT_TRUE(WaitUntil(
            [&] {
                return alpha.QueryStatus(status) == ERROR_SUCCESS &&
                       status.currentState == SERVICE_RUNNING;
            },
            30s));
        return status.processId;
    }

    // Keeps the listing's order, so cases compare order as well as membership.
    std::vector<std::string> Names(DWORD type, DWORD state) {
        std::vector<ServiceEntry> services;
        EXPECT_EQ(EnumServicesStatus(manager_, type, state, services), ERROR_SUCCESS);
        std::vector<std::string> names;
        for (const ServiceEntry& entry : services) names.push_back(text::ToUtf8(entry.serviceName));
        return names;
    }
};

TEST_F(ScmEnumTest, ListsEveryServiceByNameWithItsTypeDisplayNameAndStatus) {
    const DWORD pid = StartAlpha();
    ASSERT_NE(pid, 0u);
    std::vector<ServiceEntry> services;
    ASSERT_EQ(
        EnumServicesStatus(manager_, SERVICE_DRIVER | SERVICE_WIN32, SERVICE_STATE_ALL, services),
        ERROR_SUCCESS);
    // Three entries, not four: Delta is not listed.
    ASSERT_EQ(services.size(), 3u);

    EXPECT_EQ(services[0].serviceName, u"Alpha");
    EXPECT_EQ(services[0].displayName, u"Alpha Guard");
    EXPECT_EQ(services[0].status.serviceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(services[0].status.currentState, SERVICE_RUNNING);
    EXPECT_EQ(services[0].status.processId, pid);

    EXPECT_EQ(services[1].serviceName, u"beta");
    EXPECT_EQ(services[1].displayName, u"");
    EXPECT_EQ(services[1].status.serviceType, SERVICE_KERNEL_DRIVER);
    // Never started, so it reads as stopped with no process id.
    EXPECT_EQ(services[1].status.currentState, SERVICE_STOPPED);
    EXPECT_EQ(services[1].status.processId, 0u);

    EXPECT_EQ(services[2].serviceName, u"Gamma");
    EXPECT_EQ(services[2].displayName, u"Gamma Filter");
    EXPECT_EQ(services[2].status.serviceType, SERVICE_FILE_SYSTEM_DRIVER);

    // The status of one service tells a driver from a process too.
    Service gamma;
    ServiceStatus status;
    // Opened by the lower-case name.
    ASSERT_EQ(Service::Open(manager_, u"gamma", SERVICE_QUERY_STATUS, gamma), ERROR_SUCCESS);
    ASSERT_EQ(gamma.QueryStatus(status), ERROR_SUCCESS);
    EXPECT_EQ(status.serviceType, SERVICE_FILE_SYSTEM_DRIVER);
}

TEST_F(ScmEnumTest, MasksChooseByTypeAndState) {
    StartAlpha();
    struct Case {
        const char* what;
        DWORD type;
        DWORD state;
        std::vector<std::string> names;
    };
    // With Alpha running and both drivers stopped, SERVICE_ACTIVE selects only Alpha and
    // SERVICE_INACTIVE only the drivers. The last case is an empty but successful result.
    const Case cases[] = {
        {"drivers", SERVICE_DRIVER, SERVICE_STATE_ALL, {"beta", "Gamma"}},
        {"kernel drivers", SERVICE_KERNEL_DRIVER, SERVICE_STATE_ALL, {"beta"}},
        {"processes", SERVICE_WIN32, SERVICE_STATE_ALL, {"Alpha"}},
        {"active", SERVICE_DRIVER | SERVICE_WIN32, SERVICE_ACTIVE, {"Alpha"}},
        {"inactive", SERVICE_DRIVER | SERVICE_WIN32, SERVICE_INACTIVE, {"beta", "Gamma"}},
        {"inactive processes", SERVICE_WIN32, SERVICE_INACTIVE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Names(c.type, c.state), c.names);
    }
}

TEST_F(ScmEnumTest, RefusesMasksThatChooseNothingKnownAndHidesWhatTheCallerMayNotQuery) {
    std::vector<ServiceEntry> services;
    // A zero mask, or a mask holding a bit beside the known ones, is refused with
    // ERROR_INVALID_PARAMETER, even when known bits are set as well.
    for (const auto& [type, state] : {std::pair<DWORD, DWORD>{0, SERVICE_STATE_ALL},
                                      {0x40, SERVICE_STATE_ALL},
                                      {SERVICE_WIN32 | 0x40, SERVICE_STATE_ALL},
                                      {SERVICE_WIN32, 0},
                                      {SERVICE_WIN32, 0x4}}) {
        SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(state));
        EXPECT_EQ(EnumServicesStatus(manager_, type, state, services), ERROR_INVALID_PARAMETER);
    }
    // A default-constructed Manager was never opened, which the listing reports as an invalid
    // handle.
    EXPECT_EQ(EnumServicesStatus(Manager(), SERVICE_WIN32, SERVICE_STATE_ALL, services),
              ERROR_INVALID_HANDLE);

    Service gamma;
    ASSERT_EQ(Service::Open(manager_, u"Gamma", security::WRITE_DAC, gamma), ERROR_SUCCESS);
    // The deny entry precedes the allow of all access, so administrators lose SERVICE_QUERY_STATUS
    // on Gamma. The listing then leaves Gamma out instead of failing.
    ASSERT_EQ(gamma.SetSecurity({{security::AceType::Deny, SERVICE_QUERY_STATUS,
                                  security::WinBuiltinAdministratorsSid},
                                 {security::AceType::Allow, SERVICE_ALL_ACCESS,
                                  security::WinBuiltinAdministratorsSid}}),
              ERROR_SUCCESS);
    EXPECT_EQ(Names(SERVICE_DRIVER | SERVICE_WIN32, SERVICE_STATE_ALL),
              (std::vector<std::string>{"Alpha", "beta"}));
}

}  // namespace
