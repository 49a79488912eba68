#include "platform/sync.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "platform/model/model.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unix_socket.h"

namespace plat::sync {

namespace fs = std::filesystem;

namespace {

// WaitForMultipleObjects takes at most this many objects.
constexpr size_t kMaximumWaitObjects = 64;

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool AddToEventFd(int fd, std::uint64_t value) {
    return ::write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

bool TakeEventFd(int fd) {
    std::uint64_t value;
    return ::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

}  // namespace

Event::Event(bool manualReset, bool initialState)
    : fd_(::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), manualReset_(manualReset) {}

Event::~Event() = default;

// The counter only says "set" or "not set": however many Set() calls came first, one read of an
// auto-reset event clears it, as SetEvent on a signalled event changes nothing. A write fails
// only at the counter's limit, when the event is set already.
void Event::Set() {
    AddToEventFd(fd_.get(), 1);
}

void Event::Reset() {
    TakeEventFd(fd_.get());
}

bool Event::TryAcquire() {
    return manualReset_ ? Readable(fd_.get()) : TakeEventFd(fd_.get());
}

namespace {

constexpr char kSignal = 'S';
constexpr const char* kLockFile = ".lock";
// An event is signalled by its own account and the administrator only, as the default security
// of a named object allows; the folders are the system's, whatever the umask.
constexpr mode_t kEventFolderMode = 0755;
constexpr mode_t kEventSocketMode = 0600;
// Whoever can open the lock file can hold it and so stop every named event from being made or
// closed: only its owner may open it.
constexpr mode_t kLockFileMode = 0600;

std::atomic<std::uint64_t> g_handleSequence{0};

// Creating and closing handles is serialised across processes, so that a name's folder is never
// removed while another process binds into it, and "already existed" is one consistent answer.
class EventsLock {
public:
    explicit EventsLock(const fs::path& eventsFolder)
        : fd_(::open((eventsFolder / kLockFile).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC,
                     kLockFileMode)) {
        if (fd_.get() < 0) return;
        // A lock file left by an older model is narrowed by its owner on first use.
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0 && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) != kLockFileMode)
            ::fchmod(fd_.get(), kLockFileMode);
        int rc;
        do {
            rc = ::flock(fd_.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int saved = errno;
            fd_.reset(-1);
            errno = saved;
        }
    }

    bool held() const { return fd_.get() >= 0; }

private:
    UniqueFd fd_;
};

// Object names are case-sensitive and may hold any character, the backslash of "Global\"
// included. Each name maps to its own folder name: bytes outside [A-Za-z0-9._-] and a leading
// dot (no "." or "..", no clash with the lock file) are written as %XX. A result too long for
// a file name keeps its head and adds a hash of the whole name after a '#', which the escaping
// never produces.
std::string FolderNameOf(std::u16string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr size_t kMaxLength = 200;
    const std::string utf8 = text::ToUtf8(name);
    std::string result;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                           (byte == '.' && !result.empty());
        if (plain) {
            result += c;
        } else {
            result += '%';
            result += kHex[byte >> 4];
            result += kHex[byte & 0xF];
        }
    }
    if (result.size() <= kMaxLength) return result;
    std::uint64_t hash = 0xcbf29ce484222325;  // FNV-1a
    for (const char c : utf8) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    }
    result.resize(kMaxLength - 17);
    result += '#';
    for (int shift = 60; shift >= 0; shift -= 4) result += kHex[(hash >> shift) & 0xF];
    return result;
}

bool ParseNumber(std::string_view& text, std::uint64_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

bool OwnerOf(const std::string& socketName, process::Identity& owner) {
    std::string_view rest = socketName;
    std::uint64_t pid;
    if (!ParseNumber(rest, pid) || rest.empty() || rest.front() != '-') return false;
    rest.remove_prefix(1);
    if (!ParseNumber(rest, owner.startTime) || rest.empty() || rest.front() != '-') return false;
    owner.processId = static_cast<DWORD>(pid);
    return true;
}

}  // namespace

// A named event is a folder events/<name>/ holding one datagram socket per open handle, named
// <pid>-<process start time>-<sequence> so that the handle of a dead process is recognised
// without talking to it. A queued datagram is a signal; its content carries nothing.
struct NamedEvent::Impl {
    fs::path folder;
    fs::path socketPath;
    int fd = -1;
    bool manualReset = false;
    // Draining must be one step among the threads that share the handle, or two of them could
    // each take one of the signals of two Set() calls and both be released by what, on the
    // handle, is a single signalled state.
    std::mutex drainLock;

    ~Impl() {
        if (fd < 0) return;
        // Without the lock (the model is gone) the socket is still closed and removed.
        EventsLock lock(folder.parent_path());
        ::unlink(socketPath.c_str());
        ::close(fd);
        ::rmdir(folder.c_str());  // fails, as it should, while other handles remain
    }

    // Binds this handle's socket in the folder of `name`; `existed` tells whether a live handle
    // of the name was there. Sockets of processes that died are removed on the way.
    WinError Bind(const fs::path& events, std::u16string_view name, const process::Identity& self,
                  bool& existed) {
        EventsLock lock(events);
        if (!lock.held()) return ErrorFromErrno(errno);
        folder = events / FolderNameOf(name);
        if (!unixsock::MakeSocketFolder(folder, kEventFolderMode)) return ErrorFromErrno(errno);
        std::error_code ec;
        existed = false;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            process::Identity owner;
            if (OwnerOf(it->path().filename().string(), owner) && process::IsAlive(owner)) {
                existed = true;
            } else {
                std::error_code ignored;
                fs::remove(it->path(), ignored);
            }
        }
        if (ec) return ErrorFromErrno(ec.value());
        socketPath =
            folder / (std::to_string(self.processId) + "-" + std::to_string(self.startTime) + "-" +
                      std::to_string(g_handleSequence.fetch_add(1)));
        fd = unixsock::BindDatagram(socketPath, kEventSocketMode);
        if (fd < 0) {
            const WinError error = ErrorFromErrno(errno);
            if (!existed) ::rmdir(folder.c_str());
            return error;
        }
        return ERROR_SUCCESS;
    }

    // Returns how many signals were queued.
    int Drain() {
        std::lock_guard guard(drainLock);
        int taken = 0;
        char byte;
        for (;;) {
            const ssize_t n = ::recv(fd, &byte, sizeof byte, MSG_DONTWAIT);
            if (n >= 0) {
                ++taken;
            } else if (errno != EINTR) {
                return taken;
            }
        }
    }
};

NamedEvent::~NamedEvent() = default;

std::unique_ptr<NamedEvent> NamedEvent::CreateOrOpen(std::u16string_view name, bool manualReset,
                                                     bool initialState, WinError& error,
                                                     bool* alreadyExisted) {
    if (name.empty()) {
        error = ERROR_INVALID_NAME;
        return nullptr;
    }
    const fs::path events = model::Subfolder("events");
    if (!unixsock::MakeSocketFolder(events, kEventFolderMode)) {
        error = errno == ENOENT ? ERROR_BAD_ENVIRONMENT : ErrorFromErrno(errno);
        return nullptr;
    }
    process::Identity self;
    if (!process::IdentityOf(process::CurrentProcessId(), self)) {
        error = ERROR_GEN_FAILURE;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->manualReset = manualReset;
    bool existed = false;
    error = impl->Bind(events, name, self, existed);
    if (error != ERROR_SUCCESS) return nullptr;
    // Opening an existing event ignores the initial state, as on Windows.
    if (initialState && !existed &&
        unixsock::SendDatagram(impl->fd, impl->socketPath, &kSignal, 1) != 0) {
        error = ErrorFromErrno(errno);
        return nullptr;
    }
    if (alreadyExisted) *alreadyExisted = existed;
    auto event = std::unique_ptr<NamedEvent>(new NamedEvent());
    event->impl_ = std::move(impl);
    return event;
}

WinError NamedEvent::Set() {
    const int sender = unixsock::DatagramSocket();
    if (sender < 0) return ErrorFromErrno(errno);
    WinError result = ERROR_SUCCESS;
    std::error_code ec;
    for (fs::directory_iterator it(impl_->folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (unixsock::SendDatagram(sender, it->path(), &kSignal, 1) == 0) continue;
        switch (errno) {
            case ECONNREFUSED: {
                // Nobody reads this socket any more: its process ended without closing it.
                std::error_code ignored;
                fs::remove(it->path(), ignored);
                break;
            }
            case ENOENT:  // closed since the folder was listed
            case EAGAIN:  // its queue is full of signals already
                break;
            default:
                if (result == ERROR_SUCCESS) result = ErrorFromErrno(errno);
        }
    }
    ::close(sender);
    return ec ? ErrorFromErrno(ec.value()) : result;
}

void NamedEvent::Reset() {
    impl_->Drain();
}

int NamedEvent::WaitFd() const {
    return impl_->fd;
}

// A manual-reset handle keeps its queued signals, so its socket stays readable until Reset().
bool NamedEvent::TryAcquire() {
    return impl_->manualReset ? Readable(impl_->fd) : impl_->Drain() > 0;
}

DWORD WaitForAny(std::span<Waitable* const> objects, DWORD timeoutMs) {
    if (objects.empty() || objects.size() > kMaximumWaitObjects) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::array<pollfd, kMaximumWaitObjects> fds;
    for (size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i] || objects[i]->WaitFd() < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        fds[i] = pollfd{objects[i]->WaitFd(), POLLIN, 0};
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int waitMs = -1;
        if (timeoutMs != INFINITE) {
            // Rounded up, so that the wait never ends before the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        }
        const int ready = ::poll(fds.data(), objects.size(), waitMs);
        if (ready < 0 && errno != EINTR) {
            SetLastError(ErrorFromErrno(errno));
            return WAIT_FAILED;
        }
        for (size_t i = 0; ready > 0 && i < objects.size(); ++i) {
            if (fds[i].revents & POLLNVAL) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            // A false TryAcquire is another waiter's win: keep waiting for the time left.
            if (fds[i].revents != 0 && objects[i]->TryAcquire()) {
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            }
        }
        if (timeoutMs != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
    }
}

DWORD WaitForOne(Waitable& object, DWORD timeoutMs) {
    Waitable* const objects[] = {&object};
    return WaitForAny(objects, timeoutMs);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        for (;;) ::pause();
    }
    // Sleep(0) gives up the rest of the time slice.
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace plat::sync
