/*
 * Keeps, per case-folded instance id, the thread, sequence number and cancel flag of the request
 * allowed to run. Add admits, refuses or queues a request, waiting through ThreadExitRegistry for
 * the running thread with mutex_ released; IsCancelled and Remove read and drop the entry.
 */
#include "kavservicedll/kavfilter/user/ThreadsController.h"

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/kavfilter/user/ThreadExitRegistry.h"
#include "platform/text.h"

ThreadsController::ThreadsController(Logger& log) : log_(log) {}

bool ThreadsController::Add(std::u16string_view instanceId, plat::DWORD threadId,
                            std::uint32_t sequence) {
    const std::u16string key = plat::text::FoldCase(instanceId);
    plat::DWORD runningThread = 0;
    {
        std::lock_guard hold(mutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) {
            entries_.emplace(key, Entry{threadId, false, sequence});
            return true;
        }
        // A late request must not cancel the newer one that runs: the device would then keep
        // neither right.
        if (sequence < found->second.sequence) {
            KLOG_TO(log_, LogLevel::Debug, "Out of sequence call (%d < %d), %ws", sequence,
                    found->second.sequence, instanceId);
            return false;
        }
        found->second.cancelled = true;
        runningThread = found->second.threadId;
    }
    // Example: request 5 runs, and 6 and 7 both cancel it and wait. If 7 takes the freed slot
    // first, 6 sees a higher number and gives way; if 6 takes it first, 7 cancels 6 and waits
    // again.
    for (;;) {
        ThreadExitRegistry::Instance().WaitForExit(runningThread);
        std::lock_guard hold(mutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) {
            entries_.emplace(key, Entry{threadId, false, sequence});
            return true;
        }
        if (found->second.sequence > sequence) {
            KLOG_TO(log_, LogLevel::Debug,
                    "New thread with a HIGHER seq# inserted while wait (%d < %d), stop %ws",
                    sequence, found->second.sequence, instanceId);
            return false;
        }
        KLOG_TO(log_, LogLevel::Debug,
                "New thread with a LOWER seq# inserted while wait (%d > %d), wait again %ws",
                sequence, found->second.sequence, instanceId);
        found->second.cancelled = true;
        runningThread = found->second.threadId;
    }
}

bool ThreadsController::IsCancelled(std::u16string_view instanceId) {
    std::lock_guard hold(mutex_);
    const auto found = entries_.find(plat::text::FoldCase(instanceId));
    return found != entries_.end() && found->second.cancelled;
}

void ThreadsController::Remove(std::u16string_view instanceId) {
    std::lock_guard hold(mutex_);
    entries_.erase(plat::text::FoldCase(instanceId));
}
