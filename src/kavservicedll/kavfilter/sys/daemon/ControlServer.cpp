#include "kavservicedll/kavfilter/sys/daemon/ControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "kavservicedll/kavfilter/sys/Driver.h"
#include "kavservicedll/kavfilter/sys/daemon/OwnFolder.h"
#include "platform/unix_socket.h"

namespace kavflt {

namespace {

using plat::device::kMaxTransfer;
using plat::device::Operation;
using plat::device::ReplyHeader;

// Input above the largest transfer is read and thrown away in pieces of this size, so that the
// stream stays in step without holding it all.
constexpr std::size_t kDiscardChunk = 64 * 1024;

// Errors (severity 3) carry no output back to the caller; successes and warnings do.
bool CarriesOutput(NTSTATUS status) {
    return status < 0xC0000000u;
}

constexpr mode_t kControlSocketMode = 0600;

std::string SystemText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::unique_ptr<ControlServer> ControlServer::Start(Driver& driver, std::string& error) {
    const std::filesystem::path path = plat::device::ControlSocketPath();
    if (!MakeOwnFolder(path.parent_path())) {
        error = SystemText(("cannot create " + path.parent_path().string()).c_str(), errno);
        return nullptr;
    }
    // A socket that still answers belongs to a driver that runs; one that does not was left by
    // a driver that was killed, and binding replaces it.
    if (const int probe = plat::unixsock::ConnectStream(path); probe >= 0) {
        ::close(probe);
        error = "another filter driver serves " + path.string();
        return nullptr;
    }
    // Only the service, which runs as the administrator, opens the device.
    const int listenFd = plat::unixsock::BindStream(path, kControlSocketMode);
    if (listenFd < 0) {
        error = SystemText(("cannot bind " + path.string()).c_str(), errno);
        return nullptr;
    }
    struct stat bound {};
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0 || ::fcntl(listenFd, F_SETFL, O_NONBLOCK) != 0 ||
        ::stat(path.c_str(), &bound) != 0) {
        error = SystemText("cannot prepare the control socket", errno);
        if (stopFd >= 0) ::close(stopFd);
        ::close(listenFd);
        ::unlink(path.c_str());
        return nullptr;
    }
    std::unique_ptr<ControlServer> server(
        new ControlServer(driver, path, listenFd, stopFd, bound.st_dev, bound.st_ino));
    try {
        server->thread_ = std::thread([raw = server.get()] { raw->Serve(); });
    } catch (const std::system_error& e) {
        error = std::string("cannot start the control device's thread: ") + e.what();
        return nullptr;  // the destructor closes and removes what was made
    }
    return server;
}

ControlServer::ControlServer(Driver& driver, std::filesystem::path socketPath, int listenFd,
                             int stopFd, dev_t socketDevice, ino_t socketInode)
    : driver_(driver),
      socketPath_(std::move(socketPath)),
      listenFd_(listenFd),
      stopFd_(stopFd),
      socketDevice_(socketDevice),
      socketInode_(socketInode) {}

ControlServer::~ControlServer() {
    const std::uint64_t one = 1;
    // An eventfd write fails only when its counter is full, which means stop is signalled.
    [[maybe_unused]] const ssize_t written = ::write(stopFd_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    // A driver started after this one may already have bound its own socket at the path.
    struct stat current {};
    if (::stat(socketPath_.c_str(), &current) == 0 && current.st_dev == socketDevice_ &&
        current.st_ino == socketInode_)
        ::unlink(socketPath_.c_str());
}

void ControlServer::Serve() {
    for (;;) {
        // poll() skips an entry whose descriptor is negative: no client, no third entry. While
        // an answer waits for the client to take it, no further request is read from it.
        const short clientEvents = client_.replyPending ? POLLOUT : POLLIN;
        pollfd fds[3] = {{stopFd_.get(), POLLIN, 0},
                         {listenFd_.get(), POLLIN, 0},
                         {client_.fd, clientEvents, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[2].fd >= 0 && fds[2].revents) {
            const bool inStep = client_.replyPending ? SendPendingReply() : ReceiveFromClient();
            if (!inStep) Disconnect();
        }
        if (fds[1].revents & POLLIN) Accept();
    }
    Disconnect();
}

void ControlServer::Accept() {
    const int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // The driver itself refuses a second open while a client holds the device, so a client
    // that is let in never finds another one connected.
    const NTSTATUS status = driver_.OpenControl();
    const ReplyHeader reply{status, 0};
    // A fresh socket's buffer always has room for the few bytes of the reply.
    const bool sent = ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof reply;
    if (NtSuccess(status) && sent) {
        client_ = Connection{};
        client_.fd = fd;
        return;
    }
    if (NtSuccess(status)) driver_.CloseControl();  // the client left before it heard
    ::close(fd);
}

bool ControlServer::ReceiveFromClient() {
    Connection& c = client_;
    const auto& header = c.header;
    for (;;) {
        std::uint8_t* destination;
        std::size_t wanted;
        if (c.headerBytes < sizeof header) {
            destination = reinterpret_cast<std::uint8_t*>(&c.header) + c.headerBytes;
            wanted = sizeof header - c.headerBytes;
        } else if (c.inputBytes < header.inputSize) {
            const std::size_t remaining = header.inputSize - c.inputBytes;
            if (header.inputSize <= kMaxTransfer) {
                if (input_.size() < header.inputSize) input_.resize(header.inputSize);
                destination = input_.data() + c.inputBytes;
                wanted = remaining;
            } else {
                if (input_.size() < kDiscardChunk) input_.resize(kDiscardChunk);
                destination = input_.data();
                wanted = std::min(remaining, kDiscardChunk);
            }
        } else {
            // One answered request per wake-up, so that a client that keeps sending cannot keep
            // others from being refused promptly.
            const bool answered = Answer();
            c.headerBytes = 0;
            c.inputBytes = 0;
            return answered;
        }
        const ssize_t n = ::recv(c.fd, destination, wanted, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;  // closed, even in the middle of a request
        if (c.headerBytes < sizeof header)
            c.headerBytes += static_cast<std::size_t>(n);
        else
            c.inputBytes += static_cast<std::size_t>(n);
    }
}

bool ControlServer::Answer() {
    const auto& header = client_.header;
    const std::size_t room = std::min<std::size_t>(header.outputSize, kMaxTransfer);
    if (reply_.size() < sizeof(ReplyHeader) + room) reply_.resize(sizeof(ReplyHeader) + room);
    std::uint8_t* const output = reply_.data() + sizeof(ReplyHeader);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    std::size_t returned = 0;
    if (header.operation == static_cast<std::uint32_t>(Operation::Control)) {
        if (header.inputSize <= kMaxTransfer) {
            status = driver_.Control(header.code, input_.data(), header.inputSize, output, room,
                                     returned);
            returned = std::min(returned, room);
        }
    } else if (header.operation == static_cast<std::uint32_t>(Operation::Read)) {
        // A read carries no input; one that does is not a read this device understands.
        if (header.inputSize == 0) {
            returned = driver_.ReadTrace(output, room);
            status = STATUS_SUCCESS;
        }
    } else {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!CarriesOutput(status)) returned = 0;
    const ReplyHeader reply{status, static_cast<std::uint32_t>(returned)};
    std::memcpy(reply_.data(), &reply, sizeof reply);
    client_.replySent = 0;
    client_.replyPending = true;
    return SendPendingReply();
}

bool ControlServer::SendPendingReply() {
    Connection& c = client_;
    ReplyHeader reply;
    std::memcpy(&reply, reply_.data(), sizeof reply);
    const std::size_t size = sizeof reply + reply.outputSize;
    while (c.replySent < size) {
        const ssize_t n = ::send(c.fd, reply_.data() + c.replySent, size - c.replySent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.replySent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The client is slow to take its answer: the rest goes when its socket has room.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    c.replyPending = false;
    return true;
}

void ControlServer::Disconnect() {
    if (client_.fd < 0) return;
    ::close(client_.fd);
    client_ = Connection{};
    driver_.CloseControl();
}

}  // namespace kavflt
