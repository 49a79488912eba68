/*
 * Counts live Registration objects per thread id: Enter raises the count, each Registration's
 * destructor lowers it through Leave and erases the id at zero, and WaitForExit blocks on left_
 * until the id is gone. A thread registered twice therefore counts as running until both of its
 * registrations end.
 */
#include "kavservicedll/kavfilter/user/ThreadExitRegistry.h"

#include "platform/process.h"

ThreadExitRegistry& ThreadExitRegistry::Instance() {
    // Never destroyed: detached request threads may still leave it while the process ends.
    static ThreadExitRegistry* const registry = new ThreadExitRegistry;
    return *registry;
}

ThreadExitRegistry::Registration::~Registration() {
    registry_.Leave(threadId_);
}

ThreadExitRegistry::Registration ThreadExitRegistry::Enter() {
    const plat::DWORD threadId = plat::process::CurrentThreadId();
    std::lock_guard hold(mutex_);
    ++registered_[threadId];
    return Registration(*this, threadId);
}

void ThreadExitRegistry::WaitForExit(plat::DWORD threadId) {
    std::unique_lock hold(mutex_);
    left_.wait(hold, [&] { return registered_.find(threadId) == registered_.end(); });
}

void ThreadExitRegistry::Leave(plat::DWORD threadId) {
    {
        std::lock_guard hold(mutex_);
        const auto found = registered_.find(threadId);
        if (found != registered_.end() && --found->second == 0) registered_.erase(found);
    }
    // Notified after the mutex is released; every waiter wakes and checks again for its own id.
    left_.notify_all();
}
