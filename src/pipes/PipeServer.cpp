#include "PipeServer.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "PipePath.h"

namespace qorpipes {

namespace {

thread_local const plat::pipe::Peer* t_currentPeer = nullptr;

// The service's pipe takes requests from every local account: the service decides per
// request what the sender may ask. A user's own pipe (notifier, console) is the owner's alone;
// the service, which sends to it, runs as the system.
constexpr mode_t kEveryoneMode = 0666;
constexpr mode_t kOwnerMode = 0600;

struct PeerScope {
    explicit PeerScope(const plat::pipe::Peer& peer) { t_currentPeer = &peer; }
    ~PeerScope() { t_currentPeer = nullptr; }
};

}  // namespace

PipeServer& PipeServer::Instance() {
    static PipeServer server;
    return server;
}

PipeServer::~PipeServer() {
    Stop();
}

const plat::pipe::Peer* PipeServer::CurrentPeer() {
    return t_currentPeer;
}

HRESULT PipeServer::Start(std::u16string_view name, PipeRequestCallback callback, void* context) {
    std::u16string path;
    if (const HRESULT result = BuildPipePath(name, kServerPathChars, path); result != kOk)
        return result;
    if (thread_.joinable()) return kAlreadyRunning;
    path_ = std::move(path);
    servesEveryone_ = name == u"service";
    callback_ = callback;
    context_ = context;
    stop_.Reset();
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& error) {
        return FromWin32(plat::ErrorFromErrno(error.code().value()));
    }
    return kOk;
}

HRESULT PipeServer::Stop() {
    if (!thread_.joinable()) return kFalse;
    stop_.Set();
    thread_.join();
    for (PipeInstance& instance : instances_) {
        instance.connection.Close();
        instance.request.clear();
        instance.request.shrink_to_fit();
    }
    return kOk;
}

void PipeServer::Run() {
    plat::pipe::Listener listener;
    if (plat::pipe::Listener::Create(path_, servesEveryone_ ? kEveryoneMode : kOwnerMode,
                                     listener) != plat::ERROR_SUCCESS)
        return;  // as a pipe that cannot be created: the server serves nothing until stopped
    while (true) {
        // The stop first, then a waiting client while an instance is free, then the instances:
        // readable while a request comes in, writable while a reply goes out.
        std::array<pollfd, 2 + kInstances> waits{};
        waits[0] = {stop_.WaitFd(), POLLIN, 0};
        PipeInstance* free = nullptr;
        for (PipeInstance& instance : instances_)
            if (!instance.connection.IsOpen() && free == nullptr) free = &instance;
        waits[1] = {free ? listener.PollFd() : -1, POLLIN, 0};
        for (size_t i = 0; i < kInstances; ++i) {
            const plat::pipe::Connection& connection = instances_[i].connection;
            waits[2 + i] = {connection.PollFd(),
                            static_cast<short>(connection.HasQueued() ? POLLOUT : POLLIN), 0};
        }
        const int ready = ::poll(waits.data(), waits.size(), MillisecondsToNextDeadline());
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[0].revents) return;
        if (free && (waits[1].revents & POLLIN)) {
            if (listener.Accept(free->connection) == plat::ERROR_SUCCESS)
                free->deadline = Clock::now() + kClientDeadline;
        }
        for (size_t i = 0; i < kInstances; ++i) {
            PipeInstance& instance = instances_[i];
            if (!waits[2 + i].revents || !instance.connection.IsOpen()) continue;
            if (instance.connection.HasQueued())
                Flush(instance);
            else
                Receive(instance);
        }
        CloseLateClients();
    }
}

int PipeServer::MillisecondsToNextDeadline() const {
    std::optional<Clock::time_point> next;
    for (const PipeInstance& instance : instances_)
        if (instance.connection.IsOpen() && (!next || instance.deadline < *next))
            next = instance.deadline;
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void PipeServer::CloseLateClients() {
    const Clock::time_point now = Clock::now();
    for (PipeInstance& instance : instances_) {
        if (!instance.connection.IsOpen() || now < instance.deadline) continue;
        instance.connection.Close();
        instance.request.clear();
        instance.request.shrink_to_fit();
    }
}

void PipeServer::Receive(PipeInstance& instance) {
    bool whole = false;
    const plat::WinError e = instance.connection.ReadAvailable(instance.request, kServerReadBytes,
                                                               kMaxRequestBytes, whole);
    // A client that left, or announced a request that is too long, loses its instance; so does
    // one that sends an empty message, which ends the conversation.
    if (e != plat::ERROR_SUCCESS || (whole && instance.request.empty())) {
        instance.connection.Close();
        instance.request.clear();
        instance.request.shrink_to_fit();
        return;
    }
    if (whole) Answer(instance);
}

void PipeServer::Answer(PipeInstance& instance) {
    // The callback reads UTF-16 units up to a zero one: a zero unit ends the text even when the
    // sender left its own terminator out or sent an odd number of bytes (whose last byte is
    // then the low half of the last unit).
    if (instance.request.size() % 2 != 0) instance.request.push_back(0);
    instance.request.push_back(0);
    instance.request.push_back(0);

    plat::memory::HGLOBAL block = nullptr;
    std::uint32_t bytes = 0;
    HRESULT result;
    {
        PeerScope scope(instance.connection.peer());
        result = callback_(instance.request.data(), &block, &bytes, context_);
    }
    instance.request.clear();
    if (instance.request.capacity() > kServerReadBytes * 4) instance.request.shrink_to_fit();
    Queue(instance, result, block, bytes);
    instance.deadline = Clock::now() + kClientDeadline;
    Flush(instance);
}

void PipeServer::Queue(PipeInstance& instance, HRESULT result, plat::memory::HGLOBAL block,
                       std::uint32_t bytes) {
    if (block != nullptr) {
        const void* data = plat::memory::GlobalLock(block);
        const size_t size = plat::memory::GlobalSize(block);
        instance.connection.QueueMessage(data, bytes <= size ? bytes : 0);
        plat::memory::GlobalUnlock(block);
        plat::memory::GlobalFree(block);
        return;
    }
    char narrow[32];
    std::snprintf(narrow, sizeof narrow, "%s:%08X", result >= 0 ? "OK" : "FAILED",
                  static_cast<std::uint32_t>(result));
    std::u16string text;
    for (const char* c = narrow; *c; ++c) text += static_cast<char16_t>(*c);
    instance.connection.QueueMessage(text.c_str(),
                                     static_cast<std::uint32_t>((text.size() + 1) * 2));
}

void PipeServer::Flush(PipeInstance& instance) {
    bool done = false;
    if (instance.connection.SendQueued(done) != plat::ERROR_SUCCESS) {
        instance.connection.Close();
        return;
    }
    // The same client may send another request on the connection.
    if (done) instance.deadline = Clock::now() + kClientDeadline;
}

}  // namespace qorpipes
