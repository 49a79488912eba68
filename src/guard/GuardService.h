// fenwatch: keeps the main service running.
#pragma once

#include <memory>
#include <thread>

#include "guard/XService.h"
#include "platform/sync.h"

class GuardService : public CXService {
public:
    GuardService();
    ~GuardService() override;

protected:
    plat::DWORD OnStart(plat::DWORD argc, char16_t** argv) override;
    void OnControl(plat::DWORD control) override;

private:
    // Static, and reached only through the stop event it is given by reference.
    static plat::DWORD WatchThread(plat::sync::NamedEvent& stopEvent);

    std::thread watchThread_;
    // Set by the thread when its watch returns. OnControl waits on it for at most kStopWaitMs
    // before joining or detaching.
    plat::sync::Event watchDone_{true, false};
};
