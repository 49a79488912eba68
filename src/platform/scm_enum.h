// Listing the services of the model, as EnumServicesStatusEx does: each service's name, display
// name and current status, chosen by type and by state.
#pragma once

#include <string>
#include <vector>

#include "platform/scm.h"
#include "platform/win_types.h"

namespace plat::scm {

// Type masks a listing takes.
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_DRIVER = SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER;
inline constexpr DWORD SERVICE_WIN32 = SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS;
// State masks: active is every state but stopped.
inline constexpr DWORD SERVICE_ACTIVE = 0x1;
inline constexpr DWORD SERVICE_INACTIVE = 0x2;
inline constexpr DWORD SERVICE_STATE_ALL = SERVICE_ACTIVE | SERVICE_INACTIVE;

struct ServiceEntry {
    std::u16string serviceName;  // as the service's key spells it
    std::u16string displayName;  // empty when the service has none
    ServiceStatus status;        // serviceType is the configured type
};

// The services whose type is in `serviceType` and whose state is in `serviceState`, ordered by
// name without regard to case. A key under the services key without a service type is no
// service; a service the caller may not query the status of is left out, as Windows leaves it.
// ERROR_INVALID_PARAMETER for masks that select nothing known.
WinError EnumServicesStatus(const Manager& manager, DWORD serviceType, DWORD serviceState,
                            std::vector<ServiceEntry>& services);

}  // namespace plat::scm
