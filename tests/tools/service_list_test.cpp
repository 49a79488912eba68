// `wardline service list` run as a program: one row a service with its display name, its type
// as configured, its live state and process id and its start type, in name order; the same as
// JSON; and an empty workstation says how services come to be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "support/command.h"
#include "support/temp_machine.h"

using namespace plat;
using ::testing::HasSubstr;

namespace {

// Registers services in the test's model that run wardline_minimal_service as real host processes.
// TearDown kills any of them still running.
class ServiceListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // All access is needed because Register creates services through this handle.
        ASSERT_EQ(scm::Manager::Open(scm::SC_MANAGER_ALL_ACCESS, manager_), ERROR_SUCCESS);
    }

    // The minimal service runs until told to stop, so a started service would outlive the test.
    // Each registered service with a nonzero process id is killed.
    void TearDown() override {
        for (const auto& name : registered_) {
            scm::Service service;
            scm::ServiceStatus status;
            if (scm::Service::Open(manager_, name, scm::SERVICE_QUERY_STATUS, service) ==
                    ERROR_SUCCESS &&
                service.QueryStatus(status) == ERROR_SUCCESS && status.processId != 0)
                kill(static_cast<pid_t>(status.processId), SIGKILL);
        }
    }

    // The binary path is stored in its workstation form. The name is recorded only after Create
    // succeeds; a failed ASSERT returns from this helper only.
    void Register(const std::u16string& name, const std::u16string& display, DWORD type,
                  DWORD startType) {
        scm::Service service;
        ASSERT_EQ(
            scm::Service::Create(manager_, name, display, scm::SERVICE_ALL_ACCESS, type, startType,
                                 paths::ToWindows(BinDir() / "wardline_minimal_service"), service),
            ERROR_SUCCESS);
        registered_.push_back(name);
    }

    TempMachine machine_;
    scm::Manager manager_;
    std::vector<std::u16string> registered_;
};

TEST_F(ServiceListTest, ListsEachServiceAsScQueryDoesInTableAndJson) {
    // Rows come out in name order ignoring case: fenwatch, Kdriver, zeta. A plain byte order would
    // put "Kdriver" first, because 'K' sorts before 'f'.
    Register(u"zeta", u"Zeta Helper", scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_AUTO_START);
    Register(u"Kdriver", u"", scm::SERVICE_KERNEL_DRIVER, scm::SERVICE_DEMAND_START);
    Register(u"fenwatch", u"fenwatch", scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DISABLED);
    // A driver registered without a display name has none.
    reg::Key driver;
    ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine,
                             u"SYSTEM\\CurrentControlSet\\Services\\Kdriver", driver),
              ERROR_SUCCESS);
    // Create stores a DisplayName value even when it is empty, so the value is deleted. The table
    // then shows "-" and the JSON shows null.
    ASSERT_EQ(driver.DeleteValue(u"DisplayName"), ERROR_SUCCESS);
    // Started through the tool, then queried from the manager to learn the process id the row must
    // show.
    const CommandResult started = Wardline({"service", "start", "zeta"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    scm::Service zeta;
    scm::ServiceStatus running;
    ASSERT_EQ(scm::Service::Open(manager_, u"zeta", scm::SERVICE_QUERY_STATUS, zeta),
              ERROR_SUCCESS);
    ASSERT_EQ(zeta.QueryStatus(running), ERROR_SUCCESS);
    const std::string pid = std::to_string(running.processId);

    const CommandResult table = Wardline({"service", "list"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.err, "");
    // The process id column is as wide as the id, its header at the least.
    const auto pidCell = [&](const std::string& cell) {
        // The column width is the larger of 3 and the id's length. For a pid of "4821" the width
        // is 4: "PID" gets one space of padding and "-" gets three.
        return cell + std::string(std::max<size_t>(3, pid.size()) - cell.size(), ' ');
    };
    EXPECT_EQ(table.out, "NAME      DISPLAY NAME  TYPE               STATE    " + pidCell("PID") +
                             "  START TYPE\n"
                             "fenwatch  fenwatch      WIN32_OWN_PROCESS  STOPPED  " +
                             pidCell("-") +
                             "  DISABLED\n"
                             "Kdriver   -             KERNEL_DRIVER      STOPPED  " +
                             pidCell("-") +
                             "  DEMAND_START\n"
                             "zeta      Zeta Helper   WIN32_OWN_PROCESS  RUNNING  " +
                             pidCell(pid) + "  AUTO_START\n");

    const CommandResult json = Wardline({"service", "list", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // Stopped services show process_id 0 in JSON, where the table shows "-".
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"name": "fenwatch", "display_name": "fenwatch", "type": "WIN32_OWN_PROCESS",
         "state": "STOPPED", "process_id": 0, "start_type": "DISABLED"},
        {"name": "Kdriver", "display_name": null, "type": "KERNEL_DRIVER",
         "state": "STOPPED", "process_id": 0, "start_type": "DEMAND_START"},
        {"name": "zeta", "display_name": "Zeta Helper", "type": "WIN32_OWN_PROCESS",
         "state": "RUNNING", "process_id": )" + pid + R"(, "start_type": "AUTO_START"}])");
    // The JSON is compared as parsed values, so whitespace and key order do not matter.
    EXPECT_EQ(nlohmann::json::parse(json.out), expected);
}

TEST_F(ServiceListTest, AWorkstationWithoutServicesShowsTheHeaderAndHowToGetSome) {
    const CommandResult table = Wardline({"service", "list"});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    // With no rows, each column is only as wide as its header.
    EXPECT_EQ(table.out, "NAME  DISPLAY NAME  TYPE  STATE  PID  START TYPE\n");
    // Only the table form prints the hint, and it goes to stderr, so stdout stays just the header.
    EXPECT_THAT(table.err, HasSubstr("'wardline machine install' registers the product's"));

    const CommandResult json = Wardline({"service", "list", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    // The JSON form prints an empty array and nothing on stderr.
    EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::array());
    EXPECT_EQ(json.err, "");
}

}  // namespace
