// Winsock's IPv4 TCP client calls, over the host's own network: what a component needs to talk
// to a server (a mail server) with non-blocking sockets and bounded waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace plat::winsock {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
inline constexpr std::uint32_t INADDR_NONE = 0xFFFFFFFF;

// The Winsock error numbers callers compare against (WSAGetLastError).
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;

constexpr std::uint16_t MAKEWORD(std::uint8_t low, std::uint8_t high) {
    return static_cast<std::uint16_t>(low | (high << 8));
}

struct WSADATA {
    std::uint16_t wVersion = 0;
    std::uint16_t wHighVersion = 0;
};

// 0, or a Winsock error: WSAVERNOTSUPPORTED below version 2.0. Each success needs a
// WSACleanup.
int WSAStartup(std::uint16_t versionRequested, WSADATA& data);
int WSACleanup();
// The calling thread's last Winsock error.
int WSAGetLastError();

// An IPv4 TCP socket (close-on-exec), or INVALID_SOCKET.
SOCKET socket_tcp4();
int closesocket(SOCKET s);

// The address in network order of a dotted IPv4 text, or INADDR_NONE.
std::uint32_t inet_addr(std::string_view text);
// The first IPv4 address (network order) of a host name; false with WSAHOST_NOT_FOUND.
bool gethostbyname(std::string_view name, std::uint32_t& address);
// The port (host order) of a TCP service of the system's services database; 0 when it has none.
std::uint16_t getservbyname_tcp(std::string_view service);
// The computer's host name, as the workstation names itself; SOCKET_ERROR when it cannot be read.
int gethostname(std::string& name);

// FIONBIO: switches the socket between blocking and non-blocking.
int ioctlsocket_fionbio(SOCKET s, bool nonBlocking);
// Connects to address:port (network order, host order). A non-blocking socket gives
// SOCKET_ERROR with WSAEWOULDBLOCK while the connection is being made.
int connect(SOCKET s, std::uint32_t address, std::uint16_t port);

// select() on one socket: waits at most `timeoutMs` for it to become readable (when `readable`
// is given), writable (`writable`) or to report a failed connection attempt (`exceptional`, as
// Windows reports it in the except set). The flags say which came true. The count of sets the
// socket is in, 0 on timeout, SOCKET_ERROR on failure.
int select(SOCKET s, bool* readable, bool* writable, bool* exceptional, int timeoutMs);

// The byte count, or SOCKET_ERROR (WSAEWOULDBLOCK when a non-blocking socket cannot move data
// now). recv gives 0 when the peer closed the connection.
int send(SOCKET s, const void* data, int size);
int recv(SOCKET s, void* buffer, int size);

}  // namespace plat::winsock
