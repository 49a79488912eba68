// A minimal service program for the service manager's tests. Its behaviour comes from the
// DWORD "TestMode" under its own service key: 0 runs until stopped, 1 exits at once without
// connecting, 3 stays start-pending with progress before it runs.
#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "platform/text.h"

using namespace plat;

namespace {

std::u16string g_name;
scm::StatusHandle g_status = 0;
sync::Event g_stop{true, false};

DWORD TestMode() {
    reg::Key key;
    DWORD mode = 0, size = sizeof mode;
    if (reg::Key::Open(reg::Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\" + g_name,
                       key) == 0)
        key.QueryValue(u"TestMode", nullptr, &mode, &size);
    return mode;
}

void Report(DWORD state, DWORD checkPoint = 0, DWORD waitHint = 0) {
    scm::ServiceStatus status;
    status.currentState = state;
    status.checkPoint = checkPoint;
    status.waitHint = waitHint;
    status.controlsAccepted = state == scm::SERVICE_RUNNING ? scm::SERVICE_ACCEPT_STOP : 0;
    scm::SetServiceStatus(g_status, status);
}

DWORD Handler(DWORD control, DWORD, void*, void*) {
    if (control == scm::SERVICE_CONTROL_STOP) {
        Report(scm::SERVICE_STOP_PENDING, 1, 5000);
        g_stop.Set();
    }
    return 0;
}

void Main(DWORD, char16_t**) {
    g_status = scm::RegisterServiceCtrlHandlerEx(g_name, Handler, nullptr);
    const DWORD mode = TestMode();
    if (mode == 3) {
        for (DWORD step = 1; step <= 3; ++step) {
            Report(scm::SERVICE_START_PENDING, step, 3000);
            sync::Sleep(300);
        }
    }
    Report(scm::SERVICE_RUNNING);
    sync::WaitForOne(g_stop, sync::INFINITE);
    Report(scm::SERVICE_STOPPED);
}

}  // namespace

int main() {
    const char* name = std::getenv("WARDLINE_SERVICE_NAME");
    g_name = text::ToUtf16(name ? name : "");
    if (TestMode() == 1) return 3;
    return scm::StartServiceCtrlDispatcher({{g_name, Main}}) == 0 ? 0 : 1;
}
