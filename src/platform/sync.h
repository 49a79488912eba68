// Synchronisation objects with Windows semantics: critical sections, events (manual and auto
// reset), named events shared between the model's processes, and waits on several objects at
// once, processes included. Every waitable object exposes a file descriptor that becomes
// readable when it may be signalled, so one poll() waits on all of them.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "platform/win_types.h"

namespace plat::sync {

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// A recursive lock, as a Windows critical section is.
class CriticalSection {
public:
    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    bool TryEnter() { return mutex_.try_lock(); }
    // BasicLockable, so std::lock_guard and std::unique_lock work on it.
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex mutex_;
};

class Waitable {
public:
    virtual ~Waitable() = default;
    // Readable when the object may be signalled.
    virtual int WaitFd() const = 0;
    // Called after WaitFd() polled readable: true when the object is signalled, consuming the
    // signal of an auto-reset event; false when another waiter took it first.
    virtual bool TryAcquire() = 0;
};

class Event : public Waitable {
public:
    Event(bool manualReset, bool initialState);
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool valid() const { return fd_.get() >= 0; }
    void Set();
    void Reset();
    int WaitFd() const override { return fd_.get(); }
    bool TryAcquire() override;

private:
    UniqueFd fd_;
    bool manualReset_;
};

// A named event visible to every process of the model ("Global\kav.evt.stop.42de-BFE2").
// Every handle of the name is an endpoint; Set() signals the event for all of them, the
// handle that sets it included. A signal reaches only handles open at that moment, as a
// Windows event with no open handle ceases to exist.
class NamedEvent : public Waitable {
public:
    // Creates the event or opens the existing one; *alreadyExisted tells which.
    static std::unique_ptr<NamedEvent> CreateOrOpen(std::u16string_view name, bool manualReset,
                                                    bool initialState, WinError& error,
                                                    bool* alreadyExisted = nullptr);
    ~NamedEvent() override;
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    WinError Set();
    void Reset();
    int WaitFd() const override;
    bool TryAcquire() override;

private:
    NamedEvent() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Waits until one of the objects is signalled: WAIT_OBJECT_0 + its index (the lowest index
// when several are), WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD WaitForAny(std::span<Waitable* const> objects, DWORD timeoutMs);
DWORD WaitForOne(Waitable& object, DWORD timeoutMs);

// Sleeps the calling thread.
void Sleep(DWORD milliseconds);

}  // namespace plat::sync
