// Threads that other threads may wait for by their id, as a thread handle opened by id for
// SYNCHRONIZE allows on Windows. A thread takes part from its registration until the
// registration object is destroyed, at the very end of its work.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/win_types.h"

class ThreadExitRegistry {
public:
    // The process's registry; it outlives every thread that may still use it.
    static ThreadExitRegistry& Instance();

    class Registration {
    public:
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

        plat::DWORD threadId() const { return threadId_; }

    private:
        friend class ThreadExitRegistry;
        Registration(ThreadExitRegistry& registry, plat::DWORD threadId)
            : registry_(registry), threadId_(threadId) {}
        ThreadExitRegistry& registry_;
        plat::DWORD threadId_;
    };

    // Registers the calling thread until the returned object is destroyed.
    [[nodiscard]] Registration Enter();
    // Waits without a time limit until the thread with this id is no longer registered; a thread
    // that never registered, or has left, counts as ended.
    void WaitForExit(plat::DWORD threadId);

private:
    ThreadExitRegistry() = default;
    void Leave(plat::DWORD threadId);

    std::mutex mutex_;
    std::condition_variable left_;
    std::map<plat::DWORD, int> registered_;  // thread id -> registrations alive
};
