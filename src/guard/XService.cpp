/*
 * Bridges the service control manager's context-free callbacks to one service object. The
 * constructor publishes the object in a file-level pointer, and Run hands the dispatcher a
 * one-entry table. The static ServiceMain takes the object from that pointer, registers
 * ControlHandler with the object as context, and reports RUNNING when OnStart returns 0. Each
 * control then goes to OnControl and is answered with success. The object must exist before Run,
 * and a later instance replaces the pointer.
 */
#include "guard/XService.h"

namespace {
// The dispatcher's callbacks carry no context, so they reach the one service of the process
// through this pointer.
CXService* g_service = nullptr;
}  // namespace

using namespace plat;

CXService::CXService(std::u16string name, DWORD serviceType, DWORD controlsAccepted)
    : name_(std::move(name)), acceptedWhenRunning_(controlsAccepted) {
    status_.serviceType = serviceType;
    status_.currentState = scm::SERVICE_START_PENDING;
    g_service = this;
}

CXService::~CXService() {
    g_service = nullptr;
}

WinError CXService::Run() {
    return scm::StartServiceCtrlDispatcher({{name_, &CXService::ServiceMain}});
}

void CXService::ReportStatus(DWORD state, DWORD waitHint) {
    status_.currentState = state;
    status_.waitHint = waitHint;
    status_.controlsAccepted = state == scm::SERVICE_RUNNING ? acceptedWhenRunning_ : 0;
    const bool pending = state == scm::SERVICE_START_PENDING || state == scm::SERVICE_STOP_PENDING;
    // Pending states advance the checkpoint by one per report (1, 2, 3 during a start); any other
    // state resets it to 0.
    status_.checkPoint = pending ? status_.checkPoint + 1 : 0;
    scm::SetServiceStatus(statusHandle_, status_);
}

void CXService::ServiceMain(DWORD argc, char16_t** argv) {
    CXService* self = g_service;
    if (!self) return;
    self->statusHandle_ =
        scm::RegisterServiceCtrlHandlerEx(self->name_, &CXService::ControlHandler, self);
    if (!self->statusHandle_) return;
    if (self->OnStart(argc, argv) == 0) self->ReportStatus(scm::SERVICE_RUNNING);
}

DWORD CXService::ControlHandler(DWORD control, DWORD, void*, void* context) {
    static_cast<CXService*>(context)->OnControl(control);
    return ERROR_SUCCESS;
}
