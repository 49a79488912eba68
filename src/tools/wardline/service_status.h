// Reading a service's status: names of states and start types, and bounded waits for a state.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/scm.h"

namespace wardline {

// "RUNNING", "STOPPED", ...; the number for states without a name.
std::string StateName(plat::DWORD state);
// "KERNEL_DRIVER", "FILE_SYSTEM_DRIVER", "WIN32_OWN_PROCESS", ...; the number in hexadecimal
// for types without a name, as sc prints types.
std::string TypeName(plat::DWORD serviceType);
// "AUTO_START", "DEMAND_START", "DISABLED", ...
std::string StartTypeName(plat::DWORD startType);

// Whether the service is running or starting; false too when it cannot be asked.
bool IsActive(std::u16string_view name);

// Polls the status until `done` holds for it: ERROR_SUCCESS then, ERROR_SERVICE_REQUEST_TIMEOUT
// when `timeout` passes first, or the error of a failing query. `status` is the last one read.
plat::WinError WaitForStatus(const plat::scm::Service& service, std::chrono::milliseconds timeout,
                             const std::function<bool(const plat::scm::ServiceStatus&)>& done,
                             plat::scm::ServiceStatus& status);

}  // namespace wardline
