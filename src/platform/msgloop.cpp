/*
 * Emulates the Win32 per-thread message queue, window classes, window handles, timers, and device
 * and session notifications inside one process. A process-wide Registry, guarded by one mutex,
 * maps handles to Window records, and each record points at the Queue of the thread that created
 * it. A thread's queue is made on first use, and its windows are dropped when the thread ends.
 * Posting pushes onto a queue under the queue's own lock and sets its wake event. GetMessage and
 * PeekMessage first deliver broadcasts, then take posted messages, the quit request and due timers
 * in that order; GetMessage polls the wake event and the listener when nothing is ready.
 */
#include "platform/msgloop.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/notify.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/time.h"

namespace plat::msgloop {

namespace {

// Once this many messages wait, Post fails with ERROR_NOT_ENOUGH_QUOTA, which bounds a queue whose
// thread stops reading.
constexpr size_t kMaxPostedMessages = 10000;
// Upper clamp for SetTimer's period; a larger request is lowered to this value, not refused.
constexpr UINT kMaxTimerElapse = 0x7FFFFFFF;
// Registered message numbers run from kFirstRegisteredMessage up to and including this value;
// beyond it RegisterWindowMessage fails.
constexpr UINT kLastRegisteredMessage = 0xFFFF;

struct Timer {
    // The clamped period in milliseconds, reported by QueryTimer and added to the current tick
    // each time the timer fires.
    UINT elapse = 0;
    std::uint64_t due = 0;  // GetTickCount64
};

struct Queue {
    explicit Queue(DWORD thread) : threadId(thread) {}

    // Key of this queue in Registry::threads, erased by ~ThreadQueue.
    const DWORD threadId;
    sync::Event wake{false, false};  // set by every post and registration

    std::mutex lock;  // guards posted and the quit request
    std::deque<MSG> posted;
    // Only one quit request is held: a second PostQuitMessage before retrieval overwrites
    // quitCode.
    bool quit = false;
    int quitCode = 0;

    // The owner thread's alone: timers are set, killed and fired on the window's thread.
    std::map<std::pair<std::uintptr_t, UINT_PTR>, Timer> timers;

    // Opened by the first registration of one of the thread's windows and retired when none is
    // left, both under the registry's lock. Only the owner lets go of a retired one, when it is
    // not polling, so its descriptor is never closed under a poll; shared, so that a delivery
    // that runs a nested message loop keeps the one it reads from.
    std::shared_ptr<notify::Listener> listener;
    std::vector<std::shared_ptr<notify::Listener>> retired;
};

// Held through shared_ptr, so a record found under the lock stays usable after the lock is
// released, even if the window is destroyed meanwhile.
struct Window {
    std::uintptr_t id = 0;
    std::u16string classKey;  // folded class name
    WNDPROC procedure = nullptr;
    std::shared_ptr<Queue> queue;
    // Atomic because Get/SetWindowLongPtr touch it without the registry lock, from any thread.
    std::atomic<LONG_PTR> userData{0};
    bool sessionNotify = false;  // under the registry's lock
};

struct ClassEntry {
    ATOM atom = 0;
    WNDPROC procedure = nullptr;
};

// Names the window by handle value, so a registration whose window is gone fails the lookup and is
// skipped.
struct DeviceRegistration {
    std::uintptr_t window = 0;
    bool allClasses = false;
    GUID classGuid;
};

// Everything shared between the threads of the process.
struct Registry {
    std::mutex lock;
    std::unordered_map<std::u16string, ClassEntry> classes;
    // Incremented per class; RegisterClass takes a wrap to zero as exhaustion.
    ATOM nextAtom = kFirstRegisteredMessage;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> windows;
    std::uintptr_t nextWindow = 0x10000;  // handles are never reused
    // Weak, so the registry never keeps a queue alive past its thread; PostThreadMessage fails
    // when lock() yields null.
    std::unordered_map<DWORD, std::weak_ptr<Queue>> threads;
    std::map<std::uintptr_t, DeviceRegistration> devices;
    std::uintptr_t nextDeviceRegistration = 1;
    std::unordered_map<std::u16string, UINT> messages;
    UINT nextMessage = kFirstRegisteredMessage;
};

// Never destroyed: a thread may end, and tear down its queue, after static destruction began.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

std::uintptr_t IdOf(HWND window) {
    return reinterpret_cast<std::uintptr_t>(window);
}
HWND HandleOf(std::uintptr_t id) {
    return reinterpret_cast<HWND>(id);
}

// Returns false, which becomes 0 in the functions returning ATOM, UINT, UINT_PTR or LONG_PTR.
bool Fail(WinError error) {
    SetLastError(error);
    return false;
}

// The thread's queue; its end destroys the thread's windows.
struct ThreadQueue {
    std::shared_ptr<Queue> queue;

    // Runs at thread exit. Device registrations naming the erased windows remain in devices but no
    // longer resolve, so TargetsOf and RetireUnusedListenerLocked skip them.
    ~ThreadQueue() {
        if (!queue) return;
        Registry& r = TheRegistry();
        std::lock_guard hold(r.lock);
        std::erase_if(r.windows, [&](const auto& entry) { return entry.second->queue == queue; });
        r.threads.erase(queue->threadId);
    }
};

thread_local ThreadQueue t_thread;

const std::shared_ptr<Queue>& CurrentQueue() {
    // A thread gets a queue only when it first needs one; the queue is registered under the lock
    // so that PostThreadMessage can find it.
    if (!t_thread.queue) {
        auto queue = std::make_shared<Queue>(process::CurrentThreadId());
        Registry& r = TheRegistry();
        std::lock_guard hold(r.lock);
        r.threads[queue->threadId] = queue;
        t_thread.queue = std::move(queue);
    }
    return t_thread.queue;
}

// Caller holds the registry's lock.
std::shared_ptr<Window> FindLocked(Registry& r, HWND window) {
    const auto it = r.windows.find(IdOf(window));
    return it == r.windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> Find(HWND window) {
    Registry& r = TheRegistry();
    std::lock_guard hold(r.lock);
    return FindLocked(r, window);
}

// The window if it exists and belongs to the calling thread; sets the error otherwise.
std::shared_ptr<Window> FindOwn(HWND window) {
    // Find releases the lock before returning; the shared_ptr keeps the record valid afterwards.
    std::shared_ptr<Window> found = Find(window);
    if (!found) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // A thread without a queue has a null t_thread.queue, which matches no window, so every window
    // reads as foreign to it.
    if (found->queue != t_thread.queue) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return found;
}

bool Post(Queue& queue, const MSG& msg) {
    {
        std::lock_guard hold(queue.lock);
        if (queue.posted.size() >= kMaxPostedMessages) return Fail(ERROR_NOT_ENOUGH_QUOTA);
        queue.posted.push_back(msg);
    }
    // Setting wake after unlocking is enough: GetMessage clears wake before it looks, so the push
    // is seen either by that look or by the next poll.
    queue.wake.Set();
    return true;
}

// Opens the queue's listener if it has none. Caller holds the registry's lock.
WinError EnsureListenerLocked(Queue& queue) {
    if (queue.listener) return ERROR_SUCCESS;
    WinError error = ERROR_SUCCESS;
    // On failure the error goes back to the caller, which then refuses the registration.
    queue.listener = notify::Listener::Open(error);
    return error;
}

// Retires the queue's listener when none of its windows is registered any more, so that an idle
// thread holds no socket that broadcasts wait on. Caller holds the registry's lock.
void RetireUnusedListenerLocked(Registry& r, Queue& queue) {
    if (!queue.listener) return;
    // Session registrations and device registrations both keep the listener; a device registration
    // counts only while its window still resolves to this queue.
    for (const auto& [id, window] : r.windows)
        if (window->queue.get() == &queue && window->sessionNotify) return;
    for (const auto& [handle, registration] : r.devices) {
        const auto it = r.windows.find(registration.window);
        if (it != r.windows.end() && it->second->queue.get() == &queue) return;
    }
    // Moved aside rather than destroyed because the owner may be polling its descriptor right now;
    // DeliverBroadcasts drops it on the owner's thread.
    queue.retired.push_back(std::move(queue.listener));
    queue.wake.Set();  // the owner stops polling it
}

bool DeviceBroadcastMatches(const DeviceRegistration& registration,
                            const notify::Broadcast& broadcast) {
    // Broadcasts that are not about an interface match every registration, and so does every
    // allClasses registration. Only interface broadcasts are filtered by class GUID, and a GUID
    // string that does not parse matches nothing.
    if (broadcast.deviceType != notify::DBT_DEVTYP_DEVICEINTERFACE || registration.allClasses)
        return true;
    GUID guid;
    return GuidFromString(broadcast.interfaceClassGuid, guid) && guid == registration.classGuid;
}

struct Target {
    HWND window;
    WNDPROC procedure;
};

// The windows of `queue` that registered for `broadcast`, by handle.
std::vector<Target> TargetsOf(const Queue& queue, const notify::Broadcast& broadcast) {
    Registry& r = TheRegistry();
    std::lock_guard hold(r.lock);
    std::vector<std::uintptr_t> ids;
    if (broadcast.kind == notify::Kind::SessionChange) {
        for (const auto& [id, window] : r.windows)
            if (window->queue.get() == &queue && window->sessionNotify) ids.push_back(id);
    } else {
        for (const auto& [handle, registration] : r.devices) {
            const auto it = r.windows.find(registration.window);
            if (it != r.windows.end() && it->second->queue.get() == &queue &&
                DeviceBroadcastMatches(registration, broadcast))
                ids.push_back(registration.window);
        }
    }
    // A window with several matching device registrations appears once per registration; sorting
    // and unique leave it one delivery per broadcast.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<Target> targets;
    // at() cannot throw: each id was found in windows under this same lock hold.
    for (std::uintptr_t id : ids) targets.push_back({HandleOf(id), r.windows.at(id)->procedure});
    return targets;
}

// Holds the header a device broadcast's lparam points to.
class BroadcastHeader {
public:
    explicit BroadcastHeader(const notify::Broadcast& b) {
        // This event carries no header, so storage_ stays empty and lparam() is 0.
        if (b.event == notify::DBT_DEVNODES_CHANGED) return;
        if (b.deviceType == notify::DBT_DEVTYP_VOLUME) {
            DEV_BROADCAST_VOLUME volume{};
            volume.dbcv_size = sizeof volume;
            volume.dbcv_devicetype = b.deviceType;
            volume.dbcv_unitmask = b.unitMask;
            Store(&volume, sizeof volume);
        } else if (b.deviceType == notify::DBT_DEVTYP_DEVICEINTERFACE) {
            constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
            // Example: a 3-character name takes kNameOffset + 8 bytes, two bytes per UTF-16 unit
            // plus two for the terminator.
            const size_t size = kNameOffset + (b.deviceInterfaceName.size() + 1) * 2;
            DEV_BROADCAST_DEVICEINTERFACE_W head{};
            head.dbcc_size = static_cast<DWORD>(size);
            head.dbcc_devicetype = b.deviceType;
            GuidFromString(b.interfaceClassGuid, head.dbcc_classguid);
            // max keeps the storage at least as large as the fixed struct when the name is short.
            Store(&head, std::max(size, sizeof head));
            // Only the name's units are copied; the terminator is the zero that Store left there.
            std::memcpy(bytes() + kNameOffset, b.deviceInterfaceName.data(),
                        b.deviceInterfaceName.size() * 2);
        } else {
            DEV_BROADCAST_HDR header{};
            header.dbch_size = sizeof header;
            header.dbch_devicetype = b.deviceType;
            Store(&header, sizeof header);
        }
    }

    LPARAM lparam() const {
        // Points into storage_, so it is valid only while this header lives, which is during the
        // delivery loop.
        return storage_.empty() ? 0 : reinterpret_cast<LPARAM>(storage_.data());
    }

private:
    // Zero-filled and aligned for any of the headers; the head is copied in front.
    void Store(const void* head, size_t size) {
        // Rounds up to whole 64-bit words for 8-byte alignment: 37 bytes become 5 words, 40 bytes.
        storage_.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
        // At most the fixed struct is copied from `head`; DeliverBroadcasts' name bytes are
        // written after it separately.
        std::memcpy(storage_.data(), head, std::min(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)));
    }
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(storage_.data()); }

    std::vector<std::uint64_t> storage_;
};

// Hands the waiting broadcasts to the registered windows of the calling thread, as the system
// sends them: the procedure runs now and the message never enters the queue.
void DeliverBroadcasts(Queue& queue) {
    std::shared_ptr<notify::Listener> listener;
    std::vector<std::shared_ptr<notify::Listener>> retired;
    {
        Registry& r = TheRegistry();
        std::lock_guard hold(r.lock);
        // Both are taken under the lock, which is then released before any procedure runs, so
        // procedures can call back into the registry.
        listener = queue.listener;
        retired.swap(queue.retired);
    }
    // Retired listeners close here, on the owner's thread and outside any poll.
    retired.clear();
    if (!listener) return;
    notify::Broadcast broadcast;
    // Drains every broadcast Receive yields before returning to the queue.
    while (listener->Receive(broadcast)) {
        // Targets are resolved again for each broadcast, since a procedure may create, destroy or
        // register windows.
        const std::vector<Target> targets = TargetsOf(queue, broadcast);
        if (targets.empty()) continue;
        if (broadcast.kind == notify::Kind::SessionChange) {
            for (const Target& t : targets)
                if (IsWindow(t.window))
                    t.procedure(t.window, WM_WTSSESSION_CHANGE, broadcast.event,
                                static_cast<LPARAM>(broadcast.sessionId));
        } else {
            const BroadcastHeader header(broadcast);
            for (const Target& t : targets)
                if (IsWindow(t.window))
                    t.procedure(t.window, WM_DEVICECHANGE, broadcast.event, header.lparam());
        }
    }
}

// The next message by Windows' order: posted, quit, then the timer that fell due first.
bool Take(Queue& queue, MSG& msg, bool remove) {
    // Runs on every look, including a PeekMessage without PM_REMOVE, so broadcasts never wait
    // behind posted messages.
    DeliverBroadcasts(queue);
    {
        std::lock_guard hold(queue.lock);
        if (!queue.posted.empty()) {
            msg = queue.posted.front();
            if (remove) queue.posted.pop_front();
            return true;
        }
        if (queue.quit) {
            msg =
                MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, time::GetTickCount()};
            // Without removal the quit request stays pending.
            if (remove) queue.quit = false;
            return true;
        }
    }
    const std::uint64_t now = time::GetTickCount64();
    auto due = queue.timers.end();
    // Takes the earliest due time among due timers; with strict < a tie keeps the first in map
    // order, the lowest window handle and then the lowest id.
    for (auto it = queue.timers.begin(); it != queue.timers.end(); ++it)
        if (it->second.due <= now &&
            (due == queue.timers.end() || it->second.due < due->second.due))
            due = it;
    if (due == queue.timers.end()) return false;
    msg = MSG{HandleOf(due->first.first), WM_TIMER, due->first.second, 0, static_cast<DWORD>(now)};
    // Periods that went by unseen are not made up: one WM_TIMER, then a fresh period.
    if (remove) due->second.due = now + due->second.elapse;
    return true;
}

// Sleeps until a post, a broadcast or the next timer.
void Wait(Queue& queue) {
    pollfd fds[2] = {{queue.wake.WaitFd(), POLLIN, 0}, {-1, POLLIN, 0}};
    {
        Registry& r = TheRegistry();
        std::lock_guard hold(r.lock);
        // Read under the registry lock because registration on another thread may set the
        // listener.
        if (queue.listener) fds[1].fd = queue.listener->fd();
    }
    int timeout = -1;
    if (!queue.timers.empty()) {
        std::uint64_t next = UINT64_MAX;
        for (const auto& [key, timer] : queue.timers) next = std::min(next, timer.due);
        const std::uint64_t now = time::GetTickCount64();
        // Example: next due 250 ms from now gives 250; a timer already due gives 0; a very distant
        // one is capped at INT_MAX.
        timeout = next <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(next - now, INT_MAX));
    }
    // Returns on readiness, timeout or any error except EINTR; the caller then looks again.
    while (::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout) < 0 && errno == EINTR) {
    }
}

}  // namespace

ATOM RegisterClass(const WindowClass& windowClass) {
    if (!windowClass.procedure || windowClass.className.empty())
        return Fail(ERROR_INVALID_PARAMETER);
    Registry& r = TheRegistry();
    std::lock_guard hold(r.lock);
    // Folded so that class names compare case-insensitively.
    const std::u16string key = text::FoldCase(windowClass.className);
    if (r.classes.contains(key)) return Fail(ERROR_CLASS_ALREADY_EXISTS);
    if (r.nextAtom == 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);  // all atoms handed out
    const ATOM atom = r.nextAtom++;
    r.classes[key] = ClassEntry{atom, windowClass.procedure};
    return atom;
}

bool UnregisterClass(std::u16string_view className) {
    Registry& r = TheRegistry();
    std::lock_guard hold(r.lock);
    const std::u16string key = text::FoldCase(className);
    if (!r.classes.contains(key)) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
    // Refused while any window of the class exists, on any thread.
    for (const auto& [id, window] : r.windows)
        if (window->classKey == key) return Fail(ERROR_CLASS_HAS_WINDOWS);
    r.classes.erase(key);
    return true;
}

HWND CreateWindow(std::u16string_view className, std::u16string_view, DWORD) {
    // Taken before the registry lock, because CurrentQueue may lock the same non-recursive mutex
    // itself.
    const std::shared_ptr<Queue>& queue = CurrentQueue();
    Registry& r = TheRegistry();
    std::lock_guard hold(r.lock);
    const std::u16string key = text::FoldCase(className);
    const auto cls = r.classes.find(key);
    if (cls == r.classes.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    auto window = std::make_shared<Window>();
    window->id = r.nextWindow++;
    window->classKey = key;
    // The procedure is copied, so the window keeps it even after its class is unregistered.
    window->procedure = cls->second.procedure;
    window->queue = queue;
    r.windows[window->id] = window;
    return HandleOf(window->id);
}

bool DestroyWindow(HWND window) {
    // Only the owner thread may destroy a window.
    const std::shared_ptr<Window> found = FindOwn(window);
    if (!found) return false;
    {
        Registry& r = TheRegistry();
        std::lock_guard hold(r.lock);
        r.windows.erase(found->id);
        // The window is erased first, so it no longer counts towards keeping the listener.
        RetireUnusedListenerLocked(r, *found->queue);
    }
    Queue& queue = *found->queue;
    // Timers are changed outside the registry lock because only this owner thread uses them.
    std::erase_if(queue.timers, [&](const auto& entry) { return entry.first.first == found->id; });
    std::lock_guard hold(queue.lock);
    // Drops messages posted to the window, so none is dispatched to a dead handle.
    std::erase_if(queue.posted, [&](const MSG& msg) { return msg.hwnd == window; });
    return true;
}

bool IsWindow(HWND window) {
    return Find(window) != nullptr;
}

LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value) {
    const std::shared_ptr<Window> found = Find(window);
    if (!found) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    if (index != GWLP_USERDATA) return Fail(ERROR_INVALID_INDEX);
    SetLastError(ERROR_SUCCESS);  // so that a previous value of 0 can be told from a failure
    return found->userData.exchange(value);
}

LONG_PTR GetWindowLongPtr(HWND window, int index) {
    const std::shared_ptr<Window> found = Find(window);
    if (!found) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    if (index != GWLP_USERDATA) return Fail(ERROR_INVALID_INDEX);
    return found->userData.load();
}

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}

int GetMessage(MSG& msg) {
    Queue& queue = *CurrentQueue();
    for (;;) {
        // Cleared before looking, so that a post after the look still ends the wait.
        queue.wake.TryAcquire();
        // WM_QUIT yields 0 so that the caller's loop ends, with msg still filled in.
        if (Take(queue, msg, true)) return msg.message == WM_QUIT ? 0 : 1;
        Wait(queue);
    }
}

bool PeekMessage(MSG& msg, UINT removeFlags) {
    // Never waits: false when nothing is ready.
    return Take(*CurrentQueue(), msg, (removeFlags & PM_REMOVE) != 0);
}

bool TranslateMessage(const MSG&) {
    return false;
}

LRESULT DispatchMessage(const MSG& msg) {
    // Thread messages have no window and go to no procedure.
    if (!msg.hwnd) return 0;
    // Another thread's window yields 0, with ERROR_ACCESS_DENIED set by FindOwn.
    const std::shared_ptr<Window> found = FindOwn(msg.hwnd);
    if (!found) return 0;
    return found->procedure(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

bool PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const MSG msg{window, message, wparam, lparam, time::GetTickCount()};
    // A null window posts a thread message to the caller's own queue.
    if (!window) return Post(*CurrentQueue(), msg);
    const std::shared_ptr<Window> found = Find(window);
    if (!found) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    // Any thread may post; the message goes to the queue of the window's creator.
    return Post(*found->queue, msg);
}

bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wparam, LPARAM lparam) {
    std::shared_ptr<Queue> queue;
    {
        Registry& r = TheRegistry();
        std::lock_guard hold(r.lock);
        const auto it = r.threads.find(threadId);
        if (it != r.threads.end()) queue = it->second.lock();
    }
    if (!queue) return Fail(ERROR_INVALID_THREAD_ID);
    return Post(*queue, MSG{nullptr, message, wparam, lparam, time::GetTickCount()});
}

void PostQuitMessage(int exitCode) {
    Queue& queue = *CurrentQueue();
    {
        std::lock_guard hold(queue.lock);
        queue.quit = true;
        queue.quitCode = exitCode;
    }
    queue.wake.Set();
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs) {
    // Zero is refused because a return of 0 signals failure.
    if (id == 0) return Fail(ERROR_INVALID_PARAMETER);
    const std::shared_ptr<Window> found = FindOwn(window);
    if (!found) return 0;
    // Example: 0 becomes USER_TIMER_MINIMUM.
    const UINT elapse = std::clamp(elapseMs, USER_TIMER_MINIMUM, kMaxTimerElapse);
    // Setting an existing id restarts its period with the new elapse.
    found->queue->timers[{found->id, id}] = Timer{elapse, time::GetTickCount64() + elapse};
    return id;
}

bool KillTimer(HWND window, UINT_PTR id) {
    const std::shared_ptr<Window> found = FindOwn(window);
    if (!found) return false;
    if (found->queue->timers.erase({found->id, id}) == 0) return Fail(ERROR_INVALID_PARAMETER);
    return true;
}

bool QueryTimer(HWND window, UINT_PTR id, UINT& elapseMs) {
    const std::shared_ptr<Window> found = FindOwn(window);
    if (!found) return false;
    const auto it = found->queue->timers.find({found->id, id});
    if (it == found->queue->timers.end()) return Fail(ERROR_INVALID_PARAMETER);
    elapseMs = it->second.elapse;
    return true;
}

UINT RegisterWindowMessage(std::u16string_view name) {
    if (name.empty()) return Fail(ERROR_INVALID_PARAMETER);
    Registry& r = TheRegistry();
    std::lock_guard hold(r.lock);
    const std::u16string key = text::FoldCase(name);
    // The same name, in any case, always gets the same number back.
    if (const auto it = r.messages.find(key); it != r.messages.end()) return it->second;
    if (r.nextMessage > kLastRegisteredMessage) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    return r.messages[key] = r.nextMessage++;
}

HDEVNOTIFY RegisterDeviceNotification(HWND window, const DEV_BROADCAST_HDR* filter, DWORD flags) {
    // Flags must be the window-handle flag, alone or with the all-classes flag.
    if ((flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(ERROR_INVALID_FLAGS);
        return nullptr;
    }
    // The size check guarantees that dbcc_classguid lies within what the caller declared, before
    // it is read through the cast.
    if (!filter || filter->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (filter->dbch_devicetype != notify::DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    Registry& r = TheRegistry();
    std::lock_guard hold(r.lock);
    const std::shared_ptr<Window> found = FindLocked(r, window);
    if (!found) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // The listener is opened before anything is recorded, so a failure leaves no registration
    // behind.
    if (WinError error = EnsureListenerLocked(*found->queue)) {
        SetLastError(error);
        return nullptr;
    }
    DeviceRegistration registration;
    registration.window = found->id;
    registration.allClasses = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
    registration.classGuid =
        reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter)->dbcc_classguid;
    // Handles start at 1 and are never reused, so a null handle always means failure.
    const std::uintptr_t handle = r.nextDeviceRegistration++;
    r.devices[handle] = registration;
    // Wakes an owner that is already polling, so it starts polling the listener too.
    found->queue->wake.Set();  // the window's thread polls the listener from now on
    return reinterpret_cast<HDEVNOTIFY>(handle);
}

bool UnregisterDeviceNotification(HDEVNOTIFY handle) {
    Registry& r = TheRegistry();
    std::lock_guard hold(r.lock);
    const auto it = r.devices.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == r.devices.end()) return Fail(ERROR_INVALID_HANDLE);
    const std::shared_ptr<Window> window = FindLocked(r, HandleOf(it->second.window));
    r.devices.erase(it);
    if (window) RetireUnusedListenerLocked(r, *window->queue);
    return true;
}

bool WTSRegisterSessionNotification(HWND window, DWORD flags) {
    if (flags != NOTIFY_FOR_ALL_SESSIONS)
        return Fail(flags == NOTIFY_FOR_THIS_SESSION ? ERROR_NOT_SUPPORTED
                                                     : ERROR_INVALID_PARAMETER);
    Registry& r = TheRegistry();
    std::lock_guard hold(r.lock);
    const std::shared_ptr<Window> found = FindLocked(r, window);
    if (!found) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    if (WinError error = EnsureListenerLocked(*found->queue)) return Fail(error);
    // Registering twice only sets the flag again.
    found->sessionNotify = true;
    found->queue->wake.Set();
    return true;
}

bool WTSUnRegisterSessionNotification(HWND window) {
    Registry& r = TheRegistry();
    std::lock_guard hold(r.lock);
    const std::shared_ptr<Window> found = FindLocked(r, window);
    if (!found) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    found->sessionNotify = false;
    // May retire the listener, now that this window no longer keeps it.
    RetireUnusedListenerLocked(r, *found->queue);
    return true;
}

}  // namespace plat::msgloop
