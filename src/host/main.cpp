// QORService.exe: runs the service "Wardline Varod" by loading QORService.dll from its own
// folder and calling its start and stop exports.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "qor/ProductInfo.h"

using namespace plat;

namespace {

// Used as the wait hint for both the start-pending and the stop-pending report.
constexpr DWORD kStartWaitHintMs = 30000;

using StartFn = void* (*)();
using StopFn = std::intptr_t (*)(void*, int);

struct Host {
    scm::StatusHandle status = 0;
    sync::Event stopRequested{true, false};
    // Shared by every pending report and never reset, so a stop continues the start's count:
    // start-pending reports 1, then stop-pending reports 2.
    DWORD checkPoint = 0;
};

// Function-local static shared by the control handler and ServiceMain.
Host& TheHost() {
    static Host host;
    return host;
}

void Report(DWORD state, DWORD exitCode = 0, DWORD waitHint = 0) {
    Host& host = TheHost();
    scm::ServiceStatus status;
    status.currentState = state;
    status.win32ExitCode = exitCode;
    status.waitHint = waitHint;
    const bool pending = state == scm::SERVICE_START_PENDING || state == scm::SERVICE_STOP_PENDING;
    status.checkPoint = pending ? ++host.checkPoint : 0;
    // Stop and shutdown are accepted only while running; any other state accepts no control.
    status.controlsAccepted =
        state == scm::SERVICE_RUNNING ? scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN : 0;
    scm::SetServiceStatus(host.status, status);
}

DWORD Handler(DWORD control, DWORD, void*, void*) {
    // Both controls report stop-pending and release ServiceMain's wait; other controls are ignored
    // but still answered with success.
    if (control == scm::SERVICE_CONTROL_STOP || control == scm::SERVICE_CONTROL_SHUTDOWN) {
        Report(scm::SERVICE_STOP_PENDING, 0, kStartWaitHintMs);
        TheHost().stopRequested.Set();
    }
    return ERROR_SUCCESS;
}

void* LoadServiceLibrary() {
    std::u16string executable;
    // The library is looked up next to the running executable; a failed path lookup or conversion
    // yields null, and a failed load prints the loader's message.
    if (process::CurrentExecutablePath(executable)) return nullptr;
    const auto library =
        paths::ToHost(std::u16string(paths::Folder(executable)) + product::kServiceLibrary);
    if (!library) return nullptr;
    void* module = ::dlopen(library->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) std::fprintf(stderr, "QORService.exe: %s\n", ::dlerror());
    return module;
}

void ServiceMain(DWORD, char16_t**) {
    Host& host = TheHost();
    host.status = scm::RegisterServiceCtrlHandlerEx(product::kServiceName, Handler, nullptr);
    if (!host.status) return;
    Report(scm::SERVICE_START_PENDING, 0, kStartWaitHintMs);

    void* module = LoadServiceLibrary();
    const auto start =
        module ? reinterpret_cast<StartFn>(::dlsym(module, "KavStartService")) : nullptr;
    const auto stop =
        module ? reinterpret_cast<StopFn>(::dlsym(module, "KavStopService")) : nullptr;
    // Both exports are required; otherwise the library is unloaded and the service stops with
    // ERROR_FILE_NOT_FOUND.
    if (!start || !stop) {
        if (module) ::dlclose(module);
        Report(scm::SERVICE_STOPPED, ERROR_FILE_NOT_FOUND);
        return;
    }
    // The value start returns is handed back to stop.
    void* handle = start();
    Report(scm::SERVICE_RUNNING);
    sync::WaitForOne(host.stopRequested, sync::INFINITE);
    stop(handle, 0);
    // Unloading runs the managers' destructors before the service reports that it stopped.
    ::dlclose(module);
    Report(scm::SERVICE_STOPPED);
}

}  // namespace

int main() {
    const WinError error = scm::StartServiceCtrlDispatcher({{product::kServiceName, ServiceMain}});
    // This error means the process was not started by the service control manager.
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        std::fprintf(stderr,
                     "QORService.exe runs as the service \"Wardline Varod\"; start it with "
                     "'wardline service start \"Wardline Varod\"'.\n");
        return 1;
    }
    return error == ERROR_SUCCESS ? 0 : 1;
}
