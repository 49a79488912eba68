// The one service object: the start and stop sequences of the service and the threads it owns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "kavservicedll/core/MessageWindow.h"
#include "platform/fs.h"
#include "platform/msgloop.h"
#include "platform/sync.h"
#include "platform/win_types.h"

class CKAVService {
public:
    // Created on first use by either export, destroyed at library unload.
    static CKAVService& Instance();

    CKAVService(const CKAVService&) = delete;
    CKAVService& operator=(const CKAVService&) = delete;
    ~CKAVService();

    // The start sequence; true when the message-window thread was created.
    bool KavStartService();
    // The stop sequence; preserve = 0 is a full stop (protection lifted, devices re-enabled,
    // driver told to allow), any other value only ends the threads.
    bool KavStopService(int preserve);

    // Applies or removes the protection of the product's services and files; the count of
    // services whose permissions changed.
    plat::DWORD servicesProtect(bool protect);
    // Re-enables what the service disabled and tells the driver to allow everything.
    void ReleaseDeviceControl(bool stopping);

    bool stopping() const { return stopping_.load(); }

private:
    CKAVService();

    bool StartMessageWindow();
    // Wakes the message loop, which sees the stopping flag, and waits for the thread to end.
    void StopMessageWindow();

    void StartGuardWatch();
    void StopGuardWatch();
    static plat::DWORD GuardWatchThread(plat::sync::NamedEvent& stopEvent);

    std::atomic<std::uint8_t> stopping_{0};
    // Its stop message is registered at construction; posted to the window it makes the loop
    // look at stopping_.
    MessageThreadLink messageLink_;
    std::thread messageThread_;
    // The guard-watch thread and the event it sets on its way out, so that stop can bound its
    // wait for it.
    std::thread guardWatchThread_;
    std::unique_ptr<plat::sync::Event> guardWatchDone_;
    // The product's files held open without delete sharing while protected, one per file of
    // the list, those that did not open included.
    std::vector<plat::fs::File> protectedFiles_;
};
