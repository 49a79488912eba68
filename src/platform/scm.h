// The service control manager of the workstation model. Service configuration lives in the
// registry under HKLM\SYSTEM\CurrentControlSet\Services\<name> (ImagePath, Start, Type,
// DisplayName, Security); the status of each service lives in machine.db and is written by
// the service's own process. Starting spawns the image; controls travel over the service's
// control socket in scm/.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security.h"
#include "platform/win_types.h"

namespace plat::scm {

// Service types.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x2;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
// Start types.
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
// Controls and the bits that accept them.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
// Access rights of a service object.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
// Access rights of the manager.
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

// Exit codes the manager records for a service that ended without saying so.
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;

struct ServiceStatus {
    DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
    DWORD currentState = SERVICE_STOPPED;
    DWORD controlsAccepted = 0;
    DWORD win32ExitCode = 0;
    DWORD serviceSpecificExitCode = 0;
    DWORD checkPoint = 0;
    DWORD waitHint = 0;
    DWORD processId = 0;
};

// Failure actions: what the manager does when a service's process ends without having reported
// SERVICE_STOPPED. The n-th failure within the reset period takes the n-th action, the last
// action standing for every later failure; a failure after a whole reset period without one
// counts as the first again. Kept in the service's key (value "FailureActions", REG_BINARY).
inline constexpr DWORD SC_ACTION_NONE = 0;
inline constexpr DWORD SC_ACTION_RESTART = 1;
inline constexpr DWORD SC_ACTION_REBOOT = 2;
inline constexpr DWORD SC_ACTION_RUN_COMMAND = 3;
// More actions than any service needs; a longer list is refused.
inline constexpr std::size_t kMaxFailureActions = 16;

struct ScAction {
    DWORD type = SC_ACTION_NONE;
    DWORD delayMs = 0;  // before the action is taken
    bool operator==(const ScAction&) const = default;
};

struct FailureActions {
    DWORD resetPeriodSeconds = 0;  // 0: the failure count is never reset
    std::vector<ScAction> actions;
    bool operator==(const FailureActions&) const = default;
};

// The program that keeps a service with a restart among its failure actions: it runs the
// service's process, sees it end, and takes the action due. Installed in the system folder;
// without it a service starts as any other and is not restarted.
inline constexpr char16_t kServiceKeeperImage[] = u"C:\\Windows\\System32\\scmkeeper.exe";

struct ServiceConfig {
    DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    std::u16string binaryPathName;
    std::u16string displayName;
};

// The default descriptor of a new service: the local system may query, start, stop and read;
// administrators have every right; interactive users may query.
security::Acl DefaultServiceAcl();

// A connection to the manager (OpenSCManager). Fails when the model does not exist.
class Manager {
public:
    static WinError Open(DWORD desiredAccess, Manager& out);
    bool valid() const { return open_; }

private:
    bool open_ = false;
};

// An opened service with the access it was granted.
class Service {
public:
    Service() = default;

    static WinError Open(const Manager& manager, std::u16string_view name, DWORD desiredAccess,
                         Service& out);
    static WinError Create(const Manager& manager, std::u16string_view name,
                           std::u16string_view displayName, DWORD desiredAccess, DWORD serviceType,
                           DWORD startType, std::u16string_view imagePath, Service& out);

    bool valid() const { return !name_.empty(); }
    const std::u16string& name() const { return name_; }

    // Spawns the image and returns once its dispatcher has connected (the service is then
    // start-pending or running), as StartService does.
    WinError Start();
    WinError QueryStatus(ServiceStatus& status) const;
    // Sends a control; the service's handler has run when it returns.
    WinError Control(DWORD control, ServiceStatus& status);
    WinError QueryConfig(ServiceConfig& config) const;
    // SERVICE_NO_CHANGE leaves a number as it is; empty texts leave texts as they are.
    WinError ChangeConfig(DWORD serviceType, DWORD startType, DWORD errorControl,
                          std::u16string_view binaryPathName = {},
                          std::u16string_view displayName = {});
    WinError Delete();
    // As QueryServiceConfig2 and ChangeServiceConfig2 with SERVICE_CONFIG_FAILURE_ACTIONS. A
    // change needs SERVICE_CHANGE_CONFIG, and SERVICE_START when it holds a restart; the
    // model neither reboots nor runs commands, so those actions are refused.
    WinError QueryFailureActions(FailureActions& actions) const;
    WinError ChangeFailureActions(const FailureActions& actions);
    WinError QuerySecurity(security::Acl& acl) const;  // needs READ_CONTROL
    WinError SetSecurity(const security::Acl& acl);    // needs WRITE_DAC

private:
    WinError Require(DWORD access) const;
    std::u16string name_;
    DWORD access_ = 0;
};

// Whether a service of the model still has a live process; `name` gets the first one found.
bool AnyServiceRunning(std::string& name);
// The process ids of the model's services that still have a live process.
std::vector<DWORD> ServiceProcessIds();

// ---- The keeper's side ----

// Runs the service named by the environment the manager gives its keeper, and keeps it by its
// failure actions until it stops in order, is started by someone else, or is given up; the
// keeper's exit code.
int KeepService();

// ---- The service process's side ----

using ServiceMain = void (*)(DWORD argc, char16_t** argv);
using HandlerEx = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);

struct TableEntry {
    std::u16string serviceName;
    ServiceMain main;
};

// Connects the process to the manager and runs the service's main on a thread of its own;
// returns when the service has reported SERVICE_STOPPED. A process not started by the manager
// gets ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
WinError StartServiceCtrlDispatcher(const std::vector<TableEntry>& table);

// The handle by which a service reports its status; 0 on failure.
using StatusHandle = std::uintptr_t;
StatusHandle RegisterServiceCtrlHandlerEx(std::u16string_view serviceName, HandlerEx handler,
                                          void* context);
WinError SetServiceStatus(StatusHandle handle, const ServiceStatus& status);

}  // namespace plat::scm
