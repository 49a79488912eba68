// A service that runs until it is told to stop, for the tool's tests: it lets them start and
// stop real service processes under the product's service names. When the stop control arrives
// it records, under HKLM\SOFTWARE\WardlineToolTest\<service> (StopSawEvent), whether the main
// service's watch stop event had been signalled by then.
#include <memory>
#include <string>

#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "qor/ProductInfo.h"

namespace {

using namespace plat;

struct State {
    std::u16string name;
    scm::StatusHandle handle = 0;
    std::unique_ptr<sync::NamedEvent> watchStop;
    sync::Event stop{true, false};
};

State& TheState() {
    static State state;
    return state;
}

void Report(DWORD currentState) {
    scm::ServiceStatus status;
    status.currentState = currentState;
    status.controlsAccepted = currentState == scm::SERVICE_RUNNING ? scm::SERVICE_ACCEPT_STOP : 0;
    scm::SetServiceStatus(TheState().handle, status);
}

void RecordStop(bool sawEvent) {
    reg::Key key;
    if (reg::Key::Create(reg::Hive::LocalMachine, u"SOFTWARE\\WardlineToolTest\\" + TheState().name,
                         key))
        return;
    const DWORD value = sawEvent ? 1 : 0;
    key.SetValue(u"StopSawEvent", reg::REG_DWORD, &value, sizeof value);
}

DWORD Handler(DWORD control, DWORD, void*, void*) {
    State& state = TheState();
    if (control == scm::SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
    if (control != scm::SERVICE_CONTROL_STOP) return ERROR_INVALID_SERVICE_CONTROL;
    // The event's datagram is queued by the time Set() returns, so a look without waiting
    // tells whether it was signalled before this stop.
    RecordStop(state.watchStop && sync::WaitForOne(*state.watchStop, 0) == sync::WAIT_OBJECT_0);
    Report(scm::SERVICE_STOP_PENDING);
    state.stop.Set();
    return ERROR_SUCCESS;
}

void ServiceMain(DWORD, char16_t** argv) {
    State& state = TheState();
    state.name = argv[0];
    state.handle = scm::RegisterServiceCtrlHandlerEx(state.name, Handler, nullptr);
    WinError error = ERROR_SUCCESS;
    state.watchStop =
        sync::NamedEvent::CreateOrOpen(product::kServiceWatchStopEvent, true, false, error);
    Report(scm::SERVICE_RUNNING);
    sync::WaitForOne(state.stop, sync::INFINITE);
    Report(scm::SERVICE_STOPPED);
}

}  // namespace

int main() {
    return scm::StartServiceCtrlDispatcher({{u"", ServiceMain}}) == ERROR_SUCCESS ? 0 : 1;
}
