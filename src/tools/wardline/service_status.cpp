/*
 * Turns service-manager status numbers into the names the tool prints, and polls a service until
 * its status passes a caller's test or a deadline passes. IsActive opens its own manager and
 * service handles for a single status query.
 */
#include "service_status.h"

#include <cstdio>

#include "platform/scm_enum.h"
#include "platform/sync.h"

namespace wardline {

namespace {

// Pause between status queries in WaitForStatus; a 1 s timeout gives about twenty queries.
constexpr plat::DWORD kPollIntervalMs = 50;

}  // namespace

bool IsActive(std::u16string_view name) {
    using namespace plat::scm;
    Manager manager;
    Service service;
    ServiceStatus status;
    // Each step runs only if the one before it succeeded, so any failure, including a missing
    // service, yields false; START_PENDING counts as active.
    return Manager::Open(SC_MANAGER_ALL_ACCESS, manager) == plat::ERROR_SUCCESS &&
           Service::Open(manager, name, SERVICE_QUERY_STATUS, service) == plat::ERROR_SUCCESS &&
           service.QueryStatus(status) == plat::ERROR_SUCCESS &&
           (status.currentState == SERVICE_RUNNING || status.currentState == SERVICE_START_PENDING);
}

std::string StateName(plat::DWORD state) {
    using namespace plat::scm;
    switch (state) {
        case SERVICE_STOPPED:
            return "STOPPED";
        case SERVICE_START_PENDING:
            return "START_PENDING";
        case SERVICE_STOP_PENDING:
            return "STOP_PENDING";
        case SERVICE_RUNNING:
            return "RUNNING";
        default:
            // Any other state prints as its decimal number.
            return std::to_string(state);
    }
}

std::string TypeName(plat::DWORD serviceType) {
    using namespace plat::scm;
    switch (serviceType) {
        case SERVICE_KERNEL_DRIVER:
            return "KERNEL_DRIVER";
        case SERVICE_FILE_SYSTEM_DRIVER:
            return "FILE_SYSTEM_DRIVER";
        case SERVICE_WIN32_OWN_PROCESS:
            return "WIN32_OWN_PROCESS";
        case SERVICE_WIN32_SHARE_PROCESS:
            return "WIN32_SHARE_PROCESS";
        default: {
            // Room for "0x", the eight hex digits of a 32-bit value and the terminator; a value
            // that combines several type bits lands here.
            char text[16];
            std::snprintf(text, sizeof text, "0x%X", serviceType);
            return text;
        }
    }
}

std::string StartTypeName(plat::DWORD startType) {
    using namespace plat::scm;
    switch (startType) {
        // Boot and system start are matched by their numbers 0 and 1.
        case 0:
            return "BOOT_START";
        case 1:
            return "SYSTEM_START";
        case SERVICE_AUTO_START:
            return "AUTO_START";
        case SERVICE_DEMAND_START:
            return "DEMAND_START";
        case SERVICE_DISABLED:
            return "DISABLED";
        default:
            return std::to_string(startType);
    }
}

plat::WinError WaitForStatus(const plat::scm::Service& service, std::chrono::milliseconds timeout,
                             const std::function<bool(const plat::scm::ServiceStatus&)>& done,
                             plat::scm::ServiceStatus& status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The query comes before the deadline test, so a status that already holds returns success
        // even with a zero timeout.
        if (const plat::WinError e = service.QueryStatus(status)) return e;
        if (done(status)) return plat::ERROR_SUCCESS;
        // This test runs after `done`, so the final query is made at or past the deadline before
        // the wait gives up.
        if (std::chrono::steady_clock::now() >= deadline)
            return plat::ERROR_SERVICE_REQUEST_TIMEOUT;
        plat::sync::Sleep(kPollIntervalMs);
    }
}

}  // namespace wardline
