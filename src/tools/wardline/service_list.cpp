/*
 * Lists every driver and Win32 service of the model, building a table row and a JSON object for
 * each in one pass, and registers `service list` to run that listing later through `action`. The
 * enumeration gives name, display name, type, state and process id. The start type needs a
 * separate configuration query for each service, so a service that cannot be opened for it shows
 * "-" or null.
 */
#include "service_list.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console_client.h"
#include "errors.h"
#include "platform/scm.h"
#include "platform/scm_enum.h"
#include "platform/text.h"
#include "service_status.h"

namespace wardline {

namespace {

using namespace plat::scm;
using plat::DWORD;
using plat::WinError;
using plat::text::ToUtf8;

// The start type is configuration, which a listing does not carry; a service whose
// configuration the caller may not read has none to show.
std::optional<DWORD> StartTypeOf(const Manager& manager, const std::u16string& name) {
    Service service;
    ServiceConfig config;
    // Either failure, opening with query-config access or reading the configuration, gives nullopt
    // rather than an error, so one unreadable service does not stop the listing.
    if (Service::Open(manager, name, SERVICE_QUERY_CONFIG, service) != plat::ERROR_SUCCESS ||
        service.QueryConfig(config) != plat::ERROR_SUCCESS)
        return std::nullopt;
    return config.startType;
}

int RunList(bool json) {
    if (!ModelPresent()) return kExitFailure;
    Manager manager;
    if (const WinError e = Manager::Open(SC_MANAGER_ALL_ACCESS, manager))
        return ReportError("cannot open the service manager", e);
    std::vector<ServiceEntry> services;
    // All states are asked for, so stopped services are listed as well as running ones.
    if (const WinError e = EnumServicesStatus(manager, SERVICE_DRIVER | SERVICE_WIN32,
                                              SERVICE_STATE_ALL, services))
        return ReportError("cannot list the services", e);

    std::vector<std::vector<std::string>> rows;
    nlohmann::json list = nlohmann::json::array();
    for (const ServiceEntry& entry : services) {
        const ServiceStatus& status = entry.status;
        const std::optional<DWORD> startType = StartTypeOf(manager, entry.serviceName);
        const std::string name = ToUtf8(entry.serviceName);
        const std::string display = ToUtf8(entry.displayName);
        // Table cells are strings: an empty display name and a process id of 0 both print as "-",
        // so a stopped service shows PID "-".
        rows.push_back({name, display.empty() ? "-" : display, TypeName(status.serviceType),
                        StateName(status.currentState),
                        status.processId != 0 ? std::to_string(status.processId) : "-",
                        startType ? StartTypeName(*startType) : "-"});
        // Unlike the table, JSON keeps process_id as the number, 0 included, and starts
        // display_name and start_type as null, replaced below only when known.
        nlohmann::json row = {{"name", name},
                              {"display_name", nullptr},
                              {"type", TypeName(status.serviceType)},
                              {"state", StateName(status.currentState)},
                              {"process_id", status.processId},
                              {"start_type", nullptr}};
        if (!display.empty()) row["display_name"] = display;
        if (startType) row["start_type"] = StartTypeName(*startType);
        list.push_back(std::move(row));
    }
    // The JSON path returns before the table and the empty-list note, so stdout holds only the
    // array, indented by two spaces.
    if (json) {
        std::cout << list.dump(2) << '\n';
        return kExitOk;
    }
    PrintTable({"NAME", "DISPLAY NAME", "TYPE", "STATE", "PID", "START TYPE"}, rows);
    // The note goes to stderr, so stdout carries the table alone.
    if (services.empty())
        std::cerr << "wardline: note: the workstation has no services yet; 'wardline machine "
                     "install' registers the product's\n";
    return kExitOk;
}

}  // namespace

void AddServiceListCommand(CLI::App& service, Action& action) {
    CLI::App* list = service.add_subcommand(
        "list",
        "List every service of the model: name, display name, type (driver or own process), "
        "state, process id and start type");
    // Shared so the bool that CLI11 writes during parsing outlives this function; the callback and
    // the stored action each hold a copy of the pointer.
    auto json = std::make_shared<bool>(false);
    list->add_flag("--json", *json,
                   "A JSON array of name, display_name, type, state, process_id, start_type");
    // The callback only stores the run in `action`; RunList executes when the caller invokes it
    // and reads the flag as parsing left it.
    list->callback([&action, json] { action = [json] { return RunList(*json); }; });
}

}  // namespace wardline
