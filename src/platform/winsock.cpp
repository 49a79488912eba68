/*
 * Implements the Winsock client calls on POSIX sockets: each call runs the matching POSIX call
 * and, on failure, turns errno into a Winsock error kept per thread for WSAGetLastError.
 * WSAStartup and WSACleanup keep a process-wide count, and socket_tcp4 refuses with
 * WSANOTINITIALISED while it is zero. A SOCKET is the raw descriptor, so the other calls hand it
 * straight to the system. select waits with poll on that one descriptor.
 */
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/session.h"
#include "platform/text.h"

namespace plat::winsock {
namespace {

// Separate from plat's last error, and per thread as WSAGetLastError is on Windows.
thread_local int lastError = 0;
// WSAStartup successes not yet matched by a WSACleanup; atomic because any thread may start or
// clean up.
std::atomic<int> startups{0};

// Records the error and yields SOCKET_ERROR, so a call site can fail in one return statement.
int Fail(int error) {
    lastError = error;
    return SOCKET_ERROR;
}

// Any errno not listed falls back to WSAEINVAL.
int FromErrno(int err) {
    switch (err) {
        case EWOULDBLOCK:
            return WSAEWOULDBLOCK;
        case EINPROGRESS:
            return WSAEWOULDBLOCK;  // what Windows answers a non-blocking connect
        case EINTR:
            return WSAEINTR;
        case EBADF:
        case ENOTSOCK:
            return WSAENOTSOCK;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case ECONNRESET:
        case EPIPE:
            return WSAECONNRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ENOTCONN:
            return WSAENOTCONN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case EHOSTUNREACH:
        case ENETUNREACH:
            return WSAEHOSTUNREACH;
        default:
            return WSAEINVAL;
    }
}

bool Started() {
    if (startups.load() > 0) return true;
    lastError = WSANOTINITIALISED;
    return false;
}

}  // namespace

int WSAStartup(std::uint16_t versionRequested, WSADATA& data) {
    data.wHighVersion = MAKEWORD(2, 2);
    // Only the low byte, the major version, is checked: MAKEWORD(1,1) fails here without counting
    // a startup, so no WSACleanup is owed, while MAKEWORD(2,0) passes.
    if ((versionRequested & 0xFF) < 2) {
        data.wVersion = data.wHighVersion;
        return WSAVERNOTSUPPORTED;
    }
    // Later minor versions are answered with the highest one there is, as Windows does.
    data.wVersion = MAKEWORD(2, 2);
    ++startups;
    return 0;
}

int WSACleanup() {
    int count = startups.load();
    // On a failed exchange count is reloaded with the current value, so concurrent cleanups each
    // take exactly one off and the count never goes below zero.
    while (count > 0 && !startups.compare_exchange_weak(count, count - 1)) {
    }
    if (count > 0) return 0;
    return Fail(WSANOTINITIALISED);
}

int WSAGetLastError() {
    return lastError;
}

SOCKET socket_tcp4() {
    if (!Started()) return INVALID_SOCKET;
    // SOCK_CLOEXEC keeps the socket out of programs started through exec.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) lastError = FromErrno(errno);
    return s < 0 ? INVALID_SOCKET : s;
}

int closesocket(SOCKET s) {
    if (::close(s) != 0) return Fail(FromErrno(errno));
    return 0;
}

std::uint32_t inet_addr(std::string_view text) {
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return INADDR_NONE;
    return address.s_addr;
}

bool gethostbyname(std::string_view name, std::uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The hints restrict results to IPv4, which makes the cast to sockaddr_in below hold; only the
    // first address is used.
    if (::getaddrinfo(std::string(name).c_str(), nullptr, &hints, &found) != 0 || !found) {
        lastError = WSAHOST_NOT_FOUND;
        return false;
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

std::uint16_t getservbyname_tcp(std::string_view service) {
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    // The reentrant form fills the local entry and buffer, so concurrent callers share no static
    // result; s_port is in network order, hence ntohs.
    if (::getservbyname_r(std::string(service).c_str(), "tcp", &entry, buffer, sizeof buffer,
                          &found) != 0 ||
        !found)
        return 0;
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

int gethostname(std::string& name) {
    char16_t buffer[256];
    DWORD capacity = 256;
    // Any failure to read the NetBIOS name is reported as WSAEINVAL; the UTF-16 name is converted
    // to UTF-8.
    if (session::GetComputerNameNetBios(buffer, capacity) != ERROR_SUCCESS) return Fail(WSAEINVAL);
    name = text::ToUtf8(std::u16string_view(buffer, capacity));
    return 0;
}

int ioctlsocket_fionbio(SOCKET s, bool nonBlocking) {
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return Fail(FromErrno(errno));
    // Read-modify-write, so the descriptor's other status flags are kept.
    const int wanted = nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (::fcntl(s, F_SETFL, wanted) != 0) return Fail(FromErrno(errno));
    return 0;
}

int connect(SOCKET s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    // The address is already in network order; only the port is converted.
    peer.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
        return Fail(FromErrno(errno));
    return 0;
}

int select(SOCKET s, bool* readable, bool* writable, bool* exceptional, int timeoutMs) {
    if (readable) *readable = false;
    if (writable) *writable = false;
    if (exceptional) *exceptional = false;
    pollfd watched{s, 0, 0};
    if (readable) watched.events |= POLLIN;
    if (writable || exceptional) watched.events |= POLLOUT;
    // The deadline is fixed once, so an EINTR retry waits only the rest: with 500 ms and an
    // interruption at 200 ms, poll is called again with about 300. Zero or negative timeouts poll
    // once without waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready =
            ::poll(&watched, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Fail(FromErrno(errno));
        if (ready == 0) return 0;
        break;
    }
    // POLLNVAL means the descriptor is not open.
    if (watched.revents & POLLNVAL) return Fail(WSAENOTSOCK);
    int sets = 0;
    // A connection attempt that failed: Windows puts the socket in the except set only.
    if (exceptional && (watched.revents & (POLLERR | POLLHUP))) {
        int error = 0;
        socklen_t size = sizeof error;
        // SO_ERROR gives the pending error of the connection attempt; only a nonzero one counts as
        // failed, and then the socket is reported in the except set alone, with a count of 1.
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) {
            *exceptional = true;
            lastError = FromErrno(error);
            return 1;
        }
    }
    // A closed or failed connection reads (0 or an error) and writes (an error) at once.
    const short done = POLLERR | POLLHUP;
    // A peer that closed gives POLLIN or POLLHUP, so with both flags asked for the socket is
    // counted readable and writable, returning 2.
    if (readable && (watched.revents & (POLLIN | done))) {
        *readable = true;
        ++sets;
    }
    if (writable && (watched.revents & (POLLOUT | done))) {
        *writable = true;
        ++sets;
    }
    return sets;
}

int send(SOCKET s, const void* data, int size) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, reported as WSAECONNRESET,
    // instead of raising SIGPIPE.
    const ssize_t sent = ::send(s, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent < 0) return Fail(FromErrno(errno));
    return static_cast<int>(sent);
}

int recv(SOCKET s, void* buffer, int size) {
    const ssize_t got = ::recv(s, buffer, static_cast<size_t>(size), 0);
    if (got < 0) return Fail(FromErrno(errno));
    return static_cast<int>(got);
}

}  // namespace plat::winsock
