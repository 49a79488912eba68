/*
 * Carries message-mode named pipes over Unix stream sockets. HostPath maps a pipe path to a socket
 * file, Listener binds that file and accepts clients, and Open connects to it. On the wire each
 * message is a 32-bit length in host byte order followed by its bytes. Accept sends one byte once
 * it takes a client, and Open counts itself connected only after reading that byte. A Connection
 * keeps partial-message state across calls, so the blocking reads and the non-blocking
 * ReadAvailable must not both be used on one connection.
 */
#include "platform/pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/model/model.h"
#include "platform/text.h"
#include "platform/unix_socket.h"

namespace plat::pipe {

namespace {

// HostPath compares this prefix case-folded, so any casing of it is accepted.
constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";
// The byte a server sends when it takes a client into an instance.
constexpr char kTaken = 1;

// Reads exactly `size` bytes; the error names why it could not.
WinError ReceiveAll(int fd, void* data, size_t size) {
    // A recv may return fewer bytes than asked, so the loop advances until every byte has arrived.
    // A zero return before then means the peer closed, and that is reported as ERROR_BROKEN_PIPE
    // even when part of the data came.
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return ERROR_BROKEN_PIPE;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ERROR_TIMEOUT;
            if (errno == ECONNRESET) return ERROR_BROKEN_PIPE;
            return ErrorFromErrno(errno);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return ERROR_SUCCESS;
}

// Reads what has arrived, up to `size` bytes, without waiting: `received` 0 when nothing has.
WinError ReceiveNow(int fd, void* data, size_t size, size_t& received) {
    received = 0;
    ssize_t n;
    do {
        // MSG_DONTWAIT makes only this call non-blocking, whatever mode the socket is in. EAGAIN
        // therefore means nothing has arrived yet, which is success with `received` 0.
        n = ::recv(fd, data, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return ERROR_BROKEN_PIPE;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ERROR_SUCCESS;
        if (errno == ECONNRESET) return ERROR_BROKEN_PIPE;
        return ErrorFromErrno(errno);
    }
    received = static_cast<size_t>(n);
    return ERROR_SUCCESS;
}

// Sends all parts of the array, in as many sendmsg calls as needed. MSG_NOSIGNAL keeps a closed
// peer from raising SIGPIPE; that case is reported as ERROR_NO_DATA instead.
WinError SendAll(int fd, iovec* parts, int count) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    while (message.msg_iovlen > 0) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ERROR_TIMEOUT;
            if (errno == EPIPE || errno == ECONNRESET) return ERROR_NO_DATA;
            return ErrorFromErrno(errno);
        }
        // After a partial send, fully sent parts are dropped and the first unsent part is advanced
        // in place, which changes the caller's array. Example: parts of 4 and 10 bytes with n = 6
        // drop the first part, leaving left = 2. The second part then starts 2 bytes in, with 8
        // bytes left.
        auto left = static_cast<size_t>(n);
        while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
            left -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + left;
            message.msg_iov->iov_len -= left;
        }
    }
    return ERROR_SUCCESS;
}

// When getsockopt fails, the returned Peer stays all zero.
Peer PeerOf(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    Peer peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
        peer.processId = static_cast<DWORD>(credentials.pid);
        peer.userId = credentials.uid;
    }
    return peer;
}

}  // namespace

// A path that is only the prefix fails. A name holding a slash or backslash, or equal to "." or
// "..", also fails, so the result always names one entry directly inside the pipe folder. Names
// are folded before conversion, so names differing only in case share one socket file.
WinError HostPath(std::u16string_view pipePath, std::filesystem::path& hostPath) {
    if (pipePath.size() <= kPipePrefix.size() ||
        text::FoldCase(pipePath.substr(0, kPipePrefix.size())) != text::FoldCase(kPipePrefix))
        return ERROR_INVALID_NAME;
    const std::u16string name = text::FoldCase(pipePath.substr(kPipePrefix.size()));
    if (name.find_first_of(u"\\/") != std::u16string::npos || name == u"." || name == u"..")
        return ERROR_INVALID_NAME;
    hostPath = model::Subfolder("pipe") / text::ToUtf8(name);
    return ERROR_SUCCESS;
}

WinError Connection::ReadMessage(void* buffer, DWORD capacity, DWORD& read) {
    read = 0;
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    // The length is read only at the start of a message; later calls continue from leftInMessage_.
    if (!inMessage_) {
        std::uint32_t length = 0;
        if (const WinError e = ReceiveAll(fd_.get(), &length, sizeof length)) return e;
        leftInMessage_ = length;
        inMessage_ = true;
    }
    // Example: a 10-byte message read with capacity 4 returns 4 and ERROR_MORE_DATA, then 4 and
    // ERROR_MORE_DATA, then 2 and ERROR_SUCCESS. A zero-length message returns ERROR_SUCCESS with
    // `read` 0.
    const DWORD now = leftInMessage_ < capacity ? leftInMessage_ : capacity;
    if (now > 0) {
        if (const WinError e = ReceiveAll(fd_.get(), buffer, now)) return e;
    }
    read = now;
    leftInMessage_ -= now;
    if (leftInMessage_ > 0) return ERROR_MORE_DATA;
    inMessage_ = false;
    return ERROR_SUCCESS;
}

WinError Connection::WriteMessage(const void* data, DWORD size) {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    std::uint32_t length = size;
    // The length and the body go out together. An empty message sends only the length part.
    iovec parts[2] = {{&length, sizeof length}, {const_cast<void*>(data), size}};
    return SendAll(fd_.get(), parts, size > 0 ? 2 : 1);
}

WinError Connection::ReadAvailable(std::vector<std::uint8_t>& message, DWORD chunk, DWORD limit,
                                   bool& whole) {
    whole = false;
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    if (!inMessage_) {
        // The length can arrive over several calls; header_ and headerRead_ keep the bytes
        // received so far.
        while (headerRead_ < header_.size()) {
            size_t received = 0;
            if (const WinError e = ReceiveNow(fd_.get(), header_.data() + headerRead_,
                                              header_.size() - headerRead_, received))
                return e;
            if (received == 0) return ERROR_SUCCESS;  // the rest of the length is still to come
            headerRead_ += received;
        }
        std::uint32_t length = 0;
        std::memcpy(&length, header_.data(), sizeof length);
        headerRead_ = 0;
        // The limit is checked before anything is allocated, so an announced length larger than
        // `limit` never makes `message` grow.
        if (length > limit) return ERROR_INVALID_DATA;
        leftInMessage_ = length;
        inMessage_ = true;
    }
    // Each pass grows `message` by at most `chunk` bytes, then trims it back to what actually
    // arrived. Example: with 10000 bytes left and chunk 4096, the vector grows by 4096. If only
    // 1000 bytes arrive, it is trimmed to that, and 9000 remain for a later call.
    while (leftInMessage_ > 0) {
        const size_t at = message.size();
        const size_t now = leftInMessage_ < chunk ? leftInMessage_ : chunk;
        message.resize(at + now);
        size_t received = 0;
        const WinError e = ReceiveNow(fd_.get(), message.data() + at, now, received);
        message.resize(at + received);
        if (e) return e;
        if (received == 0) return ERROR_SUCCESS;
        leftInMessage_ -= static_cast<std::uint32_t>(received);
    }
    inMessage_ = false;
    whole = true;
    return ERROR_SUCCESS;
}

// Replaces any message still queued and restarts sending from its first byte.
void Connection::QueueMessage(const void* data, DWORD size) {
    const std::uint32_t length = size;
    outgoing_.resize(sizeof length + size);
    std::memcpy(outgoing_.data(), &length, sizeof length);
    if (size > 0) std::memcpy(outgoing_.data() + sizeof length, data, size);
    sent_ = 0;
}

// Returns success with `done` false when the peer cannot take more bytes now; the caller calls
// again later. Once everything is sent, the buffer is released.
WinError Connection::SendQueued(bool& done) {
    done = false;
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    while (sent_ < outgoing_.size()) {
        const ssize_t n = ::send(fd_.get(), outgoing_.data() + sent_, outgoing_.size() - sent_,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERROR_SUCCESS;
        if (n < 0)
            return errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : ErrorFromErrno(errno);
        sent_ += static_cast<size_t>(n);
    }
    outgoing_.clear();
    outgoing_.shrink_to_fit();
    sent_ = 0;
    done = true;
    return ERROR_SUCCESS;
}

// Clears all per-message and peer state, so Accept or Open can reuse the object.
void Connection::Close() {
    fd_.reset(-1);
    leftInMessage_ = 0;
    inMessage_ = false;
    headerRead_ = 0;
    outgoing_.clear();
    outgoing_.shrink_to_fit();
    sent_ = 0;
    peer_ = Peer{};
}

// The inode of the socket file just bound is recorded so the destructor removes only that file.
// When stat fails, boundInode_ stays 0.
WinError Listener::Create(std::u16string_view pipePath, mode_t mode, Listener& listener) {
    std::filesystem::path hostPath;
    if (const WinError e = HostPath(pipePath, hostPath)) return e;
    const int fd = unixsock::BindStream(hostPath, mode);
    if (fd < 0) return ErrorFromErrno(errno);
    listener.fd_.reset(fd);
    listener.hostPath_ = hostPath;
    struct stat bound {};
    if (::stat(hostPath.c_str(), &bound) == 0) listener.boundInode_ = bound.st_ino;
    return ERROR_SUCCESS;
}

Listener::~Listener() {
    // Only the socket this listener bound is removed: a later server of the same name may
    // have replaced it.
    if (fd_.get() < 0) return;
    struct stat present {};
    if (::stat(hostPath_.c_str(), &present) == 0 && present.st_ino == boundInode_)
        ::unlink(hostPath_.c_str());
}

WinError Listener::Accept(Connection& connection) {
    int fd;
    do {
        fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrorFromErrno(errno);
    // Whatever `connection` held before is closed first.
    connection.Close();
    connection.fd_.reset(fd);
    connection.peer_ = PeerOf(fd);
    // This byte is what Open waits for. If it cannot be sent, the connection is closed and the
    // send error is returned.
    char taken = kTaken;
    iovec part{&taken, 1};
    if (const WinError e = SendAll(fd, &part, 1)) {
        connection.Close();
        return e;
    }
    return ERROR_SUCCESS;
}

WinError Open(std::u16string_view pipePath, Connection& connection) {
    std::filesystem::path hostPath;
    if (const WinError e = HostPath(pipePath, hostPath)) return e;
    const int fd = unixsock::ConnectStream(hostPath);
    if (fd < 0) {
        // A socket file left by a server that is gone refuses the connection: nobody serves.
        if (errno == ECONNREFUSED || errno == ENOENT) return ERROR_FILE_NOT_FOUND;
        return ErrorFromErrno(errno);
    }
    connection.Close();
    connection.fd_.reset(fd);
    char taken = 0;
    // Blocks until a server's Accept sends kTaken. A read error, a closed connection, or any other
    // byte all give ERROR_PIPE_NOT_CONNECTED.
    if (const WinError e = ReceiveAll(fd, &taken, 1); e || taken != kTaken) {
        connection.Close();
        return ERROR_PIPE_NOT_CONNECTED;
    }
    connection.peer_ = PeerOf(fd);
    return ERROR_SUCCESS;
}

}  // namespace plat::pipe
