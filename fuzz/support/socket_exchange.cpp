/*
 * Runs one client exchange over a stream socket in a single poll loop that writes the input and
 * reads replies in the same pass. Once everything is sent, it half-closes the writing side and
 * keeps reading until the server closes or resets the connection.
 */
#include "support/socket_exchange.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace fuzz_support {

std::vector<std::uint8_t> Exchange(int fd, const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> replies;
    std::uint8_t chunk[4096];
    bool sending = true;
    for (;;) {
        // Half-closing tells the server the stream has ended, so a server waiting for more bytes
        // gets end of file. An empty input reaches this on the first pass.
        if (sending && size == 0) {
            ::shutdown(fd, SHUT_WR);
            sending = false;
        }
        pollfd entry{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&entry, 1, -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "fuzz target: poll failed on its socket\n");
            std::abort();
        }
        // After sending stops, a hang-up alone also leads to a recv, so the loop reaches the zero
        // read or the error that ends it.
        if (entry.revents & POLLIN || (!sending && entry.revents & POLLHUP)) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0) return replies;
            if (n > 0) replies.insert(replies.end(), chunk, chunk + n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return replies;  // reset by the server
        }
        if (sending && entry.revents & POLLOUT) {
            const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                sending = false;  // the server dropped the connection
            }
        }
        if (sending && entry.revents & (POLLERR | POLLHUP)) sending = false;
    }
}

}  // namespace fuzz_support
