// The frame of a service process: dispatcher table, control handler and status reporting,
// with the service's own work in OnStart and OnControl.
#pragma once

#include <string>

#include "platform/scm.h"

class CXService {
public:
    CXService(std::u16string name, plat::DWORD serviceType, plat::DWORD controlsAccepted);
    virtual ~CXService();
    CXService(const CXService&) = delete;
    CXService& operator=(const CXService&) = delete;

    // Runs the service control dispatcher; returns when the service has stopped.
    plat::WinError Run();

protected:
    // 0 on success, after which the service reports that it runs.
    virtual plat::DWORD OnStart(plat::DWORD argc, char16_t** argv) = 0;
    virtual void OnControl(plat::DWORD control) = 0;

    void ReportStatus(plat::DWORD state, plat::DWORD waitHint = 0);

private:
    static void ServiceMain(plat::DWORD argc, char16_t** argv);
    static plat::DWORD ControlHandler(plat::DWORD control, plat::DWORD eventType, void* data,
                                      void* context);

    std::u16string name_;
    plat::scm::StatusHandle statusHandle_ = 0;
    plat::scm::ServiceStatus status_;
    plat::DWORD acceptedWhenRunning_;
};
