#include "PipeServer.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
        // The stop first, then a waiting client while an instance is free, then the instances.
        std::array<pollfd, 2 + kInstances> waits{};
        waits[0] = {stop_.WaitFd(), POLLIN, 0};
        PipeInstance* free = nullptr;
        for (PipeInstance& instance : instances_)
            if (!instance.connection.IsOpen() && free == nullptr) free = &instance;
        waits[1] = {free ? listener.PollFd() : -1, POLLIN, 0};
        for (size_t i = 0; i < kInstances; ++i)
            waits[2 + i] = {instances_[i].connection.PollFd(), POLLIN, 0};
        const int ready = ::poll(waits.data(), waits.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[0].revents) return;
        if (free && (waits[1].revents & POLLIN)) {
            if (listener.Accept(free->connection) == plat::ERROR_SUCCESS)
                free->connection.SetIoTimeout(kIoTimeoutMs);
        }
        for (size_t i = 0; i < kInstances; ++i)
            if (waits[2 + i].revents) Serve(instances_[i]);
    }
}

void PipeServer::Serve(PipeInstance& instance) {
    instance.request.clear();
    while (true) {
        plat::DWORD read = 0;
        const plat::WinError e =
            instance.connection.ReadMessage(readBuffer_.data(), kServerReadBytes, read);
        if (e != plat::ERROR_SUCCESS && e != plat::ERROR_MORE_DATA) {
            instance.connection.Close();  // the client left, or stalled
            return;
        }
        if (e == plat::ERROR_SUCCESS && read == 0 && instance.request.empty()) {
            instance.connection.Close();  // an empty message ends the conversation
            return;
        }
        instance.request.insert(instance.request.end(), readBuffer_.begin(),
                                readBuffer_.begin() + read);
        if (instance.request.size() > kMaxRequestBytes) {
            instance.request.clear();
            instance.request.shrink_to_fit();
            instance.connection.Close();
            return;
        }
        if (e == plat::ERROR_SUCCESS) break;
    }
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
    Reply(instance, result, block, bytes);
}

void PipeServer::Reply(PipeInstance& instance, HRESULT result, plat::memory::HGLOBAL block,
                       std::uint32_t bytes) {
    plat::WinError e;
    if (block != nullptr) {
        const void* data = plat::memory::GlobalLock(block);
        const size_t size = plat::memory::GlobalSize(block);
        e = instance.connection.WriteMessage(data, bytes <= size ? bytes : 0);
        plat::memory::GlobalUnlock(block);
        plat::memory::GlobalFree(block);
    } else {
        char narrow[32];
        std::snprintf(narrow, sizeof narrow, "%s:%08X", result >= 0 ? "OK" : "FAILED",
                      static_cast<std::uint32_t>(result));
        std::u16string text;
        for (const char* c = narrow; *c; ++c) text += static_cast<char16_t>(*c);
        e = instance.connection.WriteMessage(text.c_str(),
                                             static_cast<std::uint32_t>((text.size() + 1) * 2));
    }
    if (e != plat::ERROR_SUCCESS) instance.connection.Close();
}

}  // namespace qorpipes
