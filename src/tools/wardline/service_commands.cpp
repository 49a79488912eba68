/*
 * Implements `wardline service` start, stop, status and config on top of plat::scm, and adds the
 * list command from service_list. Subcommand callbacks only store a closure in `action`, and the
 * closures read one ServiceArgs that CLI11 fills while parsing. Each runner checks ModelPresent,
 * opens the service through OpenService with just the access it needs, and polls with
 * WaitForStatus under the 30 s or 60 s timeouts. Stopping must allow for the product's main and
 * guard services restarting each other, which WaitUntilStopped and RunStopAll handle.
 */
#include "service_commands.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "qor/ProductInfo.h"
#include "service_list.h"
#include "service_status.h"

namespace wardline {

namespace {

using namespace std::chrono_literals;
using namespace plat::scm;
using plat::DWORD;
using plat::WinError;
using plat::text::ToUtf16;
using plat::text::ToUtf8;

// Upper bounds on the waits after a start and after a stop request; the subcommand help texts
// quote the same 30 s and 60 s.
constexpr auto kStartTimeout = 30s;
constexpr auto kStopTimeout = 60s;

// One instance is bound to the options of every subcommand, so `name` holds whichever subcommand's
// positional argument was parsed.
struct ServiceArgs {
    std::string name;
    bool all = false;
    std::vector<std::string> settings;
};

std::string Quoted(std::u16string_view name) {
    return "\"" + ToUtf8(name) + "\"";
}

WinError OpenService(std::u16string_view name, DWORD access, Service& service) {
    // Opens the manager anew for each service, with full access, and returns the first error of
    // the two opens.
    Manager manager;
    if (const WinError e = Manager::Open(SC_MANAGER_ALL_ACCESS, manager)) return e;
    return Service::Open(manager, name, access, service);
}

void PrintState(const Service& service, const ServiceStatus& status) {
    std::cout << ToUtf8(service.name()) << ": " << StateName(status.currentState);
    // The pid is printed only when it is nonzero.
    if (status.processId != 0) std::cout << " (pid " << status.processId << ")";
    std::cout << '\n';
}

// The product's two services restart each other: the one that brings `name` back, if any.
const char16_t* PartnerOf(std::u16string_view name) {
    // Names compare without regard to case, so "FENWATCH" and "fenwatch" find the same partner;
    // any other name has none.
    if (plat::text::EqualsNoCase(name, product::kServiceName)) return product::kGuardServiceName;
    if (plat::text::EqualsNoCase(name, product::kGuardServiceName)) return product::kServiceName;
    return nullptr;
}

// Waits for the process `oldPid` to be done with. A partner may have started a new process
// meanwhile, so the stopped state itself may never be seen. With `report`, the outcome is
// printed.
int WaitUntilStopped(const Service& service, DWORD oldPid, bool report) {
    ServiceStatus status;
    const WinError e = WaitForStatus(
        service, kStopTimeout,
        [oldPid](const ServiceStatus& s) {
            // With oldPid 1200, a status showing pid 1340 ends the wait: the old process is gone
            // and another has taken its place. A zero oldPid, or a zero current pid between
            // processes, never counts as a change.
            return s.currentState == SERVICE_STOPPED ||
                   (oldPid != 0 && s.processId != 0 && s.processId != oldPid);
        },
        status);
    // A timeout or query failure is reported together with the last state seen.
    if (e)
        return ReportError("waiting for " + Quoted(service.name()) + " to stop (still " +
                               StateName(status.currentState) + ")",
                           e);
    if (status.currentState == SERVICE_STOPPED) {
        if (report) PrintState(service, status);
        return kExitOk;
    }
    // Reached only when a new process replaced the old one; the exit code is still kExitOk,
    // because the stop that was asked for took place.
    const std::string restarted = Quoted(service.name()) + " stopped and was started again (pid " +
                                  std::to_string(status.processId) + ")";
    if (report) std::cout << restarted << '\n';
    return kExitOk;
}

// Waits for RUNNING or STOPPED, so a service that dies while starting ends the wait early instead
// of using up the 30 s.
int RunStart(const std::string& name) {
    if (!ModelPresent()) return kExitFailure;
    Service service;
    // A missing service that is one of the two partner services gets an install hint; any other
    // open failure is reported with its platform error.
    if (const WinError e =
            OpenService(ToUtf16(name), SERVICE_START | SERVICE_QUERY_STATUS, service)) {
        // The product's services exist once it is installed into the workstation.
        if (e == plat::ERROR_SERVICE_DOES_NOT_EXIST && PartnerOf(ToUtf16(name)) != nullptr)
            return ReportFailure("the service \"" + name +
                                 "\" is not installed: run 'wardline machine install' first");
        return ReportError("cannot open the service \"" + name + "\"", e);
    }
    if (const WinError e = service.Start())
        return ReportError("cannot start " + Quoted(service.name()), e);
    ServiceStatus status;
    if (const WinError e = WaitForStatus(
            service, kStartTimeout,
            [](const ServiceStatus& s) {
                return s.currentState == SERVICE_RUNNING || s.currentState == SERVICE_STOPPED;
            },
            status))
        return ReportError("waiting for " + Quoted(service.name()) + " to run (still " +
                               StateName(status.currentState) + ")",
                           e);
    PrintState(service, status);
    if (status.currentState == SERVICE_RUNNING) return kExitOk;
    const std::string what = Quoted(service.name()) + " stopped while starting";
    // A service that stopped explains itself through its exit codes. ERROR_SERVICE_SPECIFIC_ERROR
    // means the real code is in serviceSpecificExitCode, another nonzero code is reported as a
    // platform error, and zero leaves only the generic message.
    if (status.win32ExitCode == plat::ERROR_SERVICE_SPECIFIC_ERROR)
        return ReportFailure(what + " with its own error " +
                             std::to_string(status.serviceSpecificExitCode));
    if (status.win32ExitCode != plat::ERROR_SUCCESS) return ReportError(what, status.win32ExitCode);
    return ReportFailure(what);
}

int RunStop(const std::string& name) {
    if (!ModelPresent()) return kExitFailure;
    Service service;
    if (const WinError e = OpenService(ToUtf16(name), SERVICE_STOP | SERVICE_QUERY_STATUS, service))
        return ReportError("cannot open the service \"" + name + "\"", e);
    // The pid read before the stop is what WaitUntilStopped compares against, so a restart by the
    // partner is recognised as a finished stop.
    ServiceStatus before;
    if (const WinError e = service.QueryStatus(before))
        return ReportError("cannot query " + Quoted(service.name()), e);
    ServiceStatus ignored;
    if (const WinError e = service.Control(SERVICE_CONTROL_STOP, ignored))
        return ReportError("cannot stop " + Quoted(service.name()), e);
    // Only a warning on stderr; the wait still runs and may end with the message that the service
    // was started again.
    if (const char16_t* partner = PartnerOf(service.name()); partner && IsActive(partner)) {
        std::cerr << "wardline: note: " << Quoted(partner) << " is running and will start "
                  << Quoted(service.name()) << " again; 'wardline service stop --all' stops both\n";
    }
    return WaitUntilStopped(service, before.processId, true);
}

// Stops a service if it runs; `stopped` tells whether it had to.
int StopIfActive(const char16_t* name, bool& stopped) {
    // Cleared first so that every early return, including for a missing service, reports that
    // nothing was stopped.
    stopped = false;
    Service service;
    WinError e = OpenService(name, SERVICE_STOP | SERVICE_QUERY_STATUS, service);
    // A service that is not installed is not an error here; the caller simply moves on to the next
    // name.
    if (e == plat::ERROR_SERVICE_DOES_NOT_EXIST) return kExitOk;
    if (e) return ReportError("cannot open the service " + Quoted(name), e);
    ServiceStatus status;
    if ((e = service.QueryStatus(status))) return ReportError("cannot query " + Quoted(name), e);
    // A service still starting accepts no stop yet.
    if (status.currentState == SERVICE_START_PENDING &&
        (e = WaitForStatus(
             service, kStartTimeout,
             [](const ServiceStatus& s) { return s.currentState != SERVICE_START_PENDING; },
             status)))
        return ReportError("waiting for " + Quoted(name) + " to finish starting", e);
    // Also covers a start that ended in STOPPED while this function waited for it.
    if (status.currentState == SERVICE_STOPPED) return kExitOk;
    stopped = true;
    ServiceStatus ignored;
    // A stop that is already pending is not sent again, only waited for; `stopped` is still true,
    // because this call had to wait.
    if (status.currentState != SERVICE_STOP_PENDING &&
        (e = service.Control(SERVICE_CONTROL_STOP, ignored)))
        return ReportError("cannot stop " + Quoted(name), e);
    return WaitUntilStopped(service, status.processId, false);
}

// The main service watches the guard until the stop event ends that watch; then the guard goes
// first, so that nothing is left to restart the main service. A watch caught in the middle of
// starting its partner can still bring one back once, so rounds repeat until a round finds
// both stopped and they stay so for a moment.
int RunStopAll() {
    // Gives up with a failure after kRounds rounds that each found one of the pair active again.
    if (!ModelPresent()) return kExitFailure;
    constexpr int kRounds = 5;
    constexpr auto kSettle = std::chrono::milliseconds(500);
    for (int round = 0; round < kRounds; ++round) {
        WinError e = plat::ERROR_SUCCESS;
        // A null event means CreateOrOpen failed, and the reason is in e. The event is signalled
        // again at the start of every round, before any stop is attempted.
        const auto event =
            plat::sync::NamedEvent::CreateOrOpen(product::kServiceWatchStopEvent, false, false, e);
        if (!event) return ReportError("cannot open " + ToUtf8(product::kServiceWatchStopEvent), e);
        if ((e = event->Set()))
            return ReportError("cannot signal " + ToUtf8(product::kServiceWatchStopEvent), e);
        bool anyStopped = false;
        for (const char16_t* name : {product::kGuardServiceName, product::kServiceName}) {
            bool stopped = false;
            if (const int rc = StopIfActive(name, stopped)) return rc;
            anyStopped = anyStopped || stopped;
        }
        // The 500 ms pause is taken only when something had to be stopped. It lets a partner
        // caught mid-restart show as active before the check below.
        if (anyStopped) std::this_thread::sleep_for(kSettle);
        // The loop ends only when both services are idle after the pause; otherwise another round
        // begins.
        if (!IsActive(product::kGuardServiceName) && !IsActive(product::kServiceName)) {
            // The filter driver goes last: while the service ran it was the driver's client.
            bool filterStopped = false;
            if (const int rc = StopIfActive(product::kFilterServiceName, filterStopped)) return rc;
            // Final report of all three services. Any open failure is shown as "not installed",
            // and a failed status query prints nothing for that service.
            for (const char16_t* name :
                 {product::kGuardServiceName, product::kServiceName, product::kFilterServiceName}) {
                Service service;
                ServiceStatus status;
                if (OpenService(name, SERVICE_QUERY_STATUS, service) != plat::ERROR_SUCCESS) {
                    std::cout << ToUtf8(name) << ": not installed\n";
                } else if (service.QueryStatus(status) == plat::ERROR_SUCCESS) {
                    PrintState(service, status);
                }
            }
            return kExitOk;
        }
    }
    return ReportFailure("the service and its guard kept starting each other again");
}

// Prints in the layout of sc query: the numeric state and start type, each followed by its name.
int RunStatus(const std::string& name) {
    if (!ModelPresent()) return kExitFailure;
    Service service;
    if (const WinError e =
            OpenService(ToUtf16(name), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG, service))
        return ReportError("cannot open the service \"" + name + "\"", e);
    ServiceStatus status;
    if (const WinError e = service.QueryStatus(status))
        return ReportError("cannot query the status of " + Quoted(service.name()), e);
    ServiceConfig config;
    if (const WinError e = service.QueryConfig(config))
        return ReportError("cannot query the configuration of " + Quoted(service.name()), e);
    std::cout << "SERVICE_NAME: " << ToUtf8(service.name()) << '\n'
              << "        STATE              : " << status.currentState << "  "
              << StateName(status.currentState) << '\n'
              << "        PID                : " << status.processId << '\n'
              << "        START_TYPE         : " << config.startType << "   "
              << StartTypeName(config.startType) << '\n';
    return kExitOk;
}

std::optional<DWORD> StartTypeFromWord(std::string_view word) {
    // Comparison ignores ASCII case, so "Auto" and "AUTO" both give SERVICE_AUTO_START; any other
    // word gives nullopt.
    if (plat::text::EqualsNoCaseAscii(word, "auto")) return SERVICE_AUTO_START;
    if (plat::text::EqualsNoCaseAscii(word, "demand")) return SERVICE_DEMAND_START;
    if (plat::text::EqualsNoCaseAscii(word, "disabled")) return SERVICE_DISABLED;
    return std::nullopt;
}

// Settings in the manner of sc: the word "start=" and the value, or the two glued together.
int RunConfig(const CLI::App& command, const std::string& name,
              const std::vector<std::string>& settings) {
    // Accepts {"start=", "demand"} as well as {"START=demand"}, since the prefix is compared
    // without case. A missing value, a second start=, an unknown value or word, or no setting at
    // all is a usage error, all found before ModelPresent is checked.
    constexpr std::string_view kStart = "start=";
    std::optional<DWORD> startType;
    for (size_t i = 0; i < settings.size(); ++i) {
        const std::string_view word = settings[i];
        if (word.size() < kStart.size() ||
            !plat::text::EqualsNoCaseAscii(word.substr(0, kStart.size()), kStart))
            return ReportUsage(command, "unknown setting '" + std::string(word) + "'");
        std::string_view value = word.substr(kStart.size());
        if (value.empty()) {
            // Consumes the next word as the value, so the loop's own increment then moves past it.
            if (++i == settings.size())
                return ReportUsage(command, "start= needs a value: auto, demand or disabled");
            value = settings[i];
        }
        if (startType) return ReportUsage(command, "start= is given twice");
        startType = StartTypeFromWord(value);
        if (!startType)
            return ReportUsage(
                command, "start= takes auto, demand or disabled, not '" + std::string(value) + "'");
    }
    if (!startType)
        return ReportUsage(command, "nothing to change: give start= followed by a value");

    if (!ModelPresent()) return kExitFailure;
    Service service;
    if (const WinError e = OpenService(ToUtf16(name), SERVICE_CHANGE_CONFIG, service))
        return ReportError("cannot open the service \"" + name + "\" to change it", e);
    // Only the start type is changed; the other two settings are passed as SERVICE_NO_CHANGE.
    if (const WinError e = service.ChangeConfig(SERVICE_NO_CHANGE, *startType, SERVICE_NO_CHANGE))
        return ReportError("cannot change the configuration of " + Quoted(service.name()), e);
    // Echoes the start type that was sent, not one read back from the service.
    std::cout << ToUtf8(service.name()) << ": start type " << StartTypeName(*startType) << '\n';
    return kExitOk;
}

}  // namespace

void AddServiceCommands(CLI::App& app, Action& action) {
    CLI::App* service =
        app.add_subcommand("service", "Start, stop, query and configure services of the model");
    service->require_subcommand(1);
    // Shared through a shared_ptr that every stored closure copies, so the parsed arguments stay
    // alive until the action runs. `service` requires exactly one subcommand.
    auto args = std::make_shared<ServiceArgs>();

    CLI::App* start =
        service->add_subcommand("start", "Start a service and wait until it runs (30 s at most)");
    start->add_option("name", args->name, "Service name")->required();
    start->callback([&action, args] { action = [args] { return RunStart(args->name); }; });

    CLI::App* stop = service->add_subcommand(
        "stop", "Stop a service and wait until it has stopped (60 s at most)");
    // Not required, so that --all can stand alone. excludes makes CLI11 reject a name given
    // together with --all, and the case of neither is caught when the action runs.
    CLI::Option* stopName = stop->add_option("name", args->name, "Service name");
    stop->add_flag("--all", args->all,
                   "Stop the product: end the services' watch over each other, then stop "
                   "\"fenwatch\" and \"Wardline Varod\"")
        ->excludes(stopName);
    stop->callback([&action, args, stop] {
        action = [args, stop] {
            if (args->all) return RunStopAll();
            if (args->name.empty()) return ReportUsage(*stop, "give a service NAME or --all");
            return RunStop(args->name);
        };
    });

    CLI::App* status =
        service->add_subcommand("status", "Print a service's state, process id and start type");
    status->add_option("name", args->name, "Service name")->required();
    status->callback([&action, args] { action = [args] { return RunStatus(args->name); }; });

    AddServiceListCommand(*service, action);

    CLI::App* config = service->add_subcommand(
        "config", "Change a service's start type: config NAME start= auto|demand|disabled");
    config->add_option("name", args->name, "Service name")->required();
    // Collects every word after NAME, so start= and its value may arrive as one word or as two.
    config->add_option("settings", args->settings, "start= auto|demand|disabled");
    config->callback([&action, args, config] {
        action = [args, config] { return RunConfig(*config, args->name, args->settings); };
    });
}

}  // namespace wardline
