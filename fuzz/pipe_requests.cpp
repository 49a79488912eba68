// The pipe library's server as any local program reaches it: the input is the byte stream a
// client sends after its connection is taken (length-prefixed messages, in any shape). The
// server must hand the callback exactly the whole messages in the stream, in order, each
// followed by its two zero bytes, stop at an empty, short or oversized one, and answer every
// request it took.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/model/model.h"
#include "platform/pipe.h"
#include "platform/unix_socket.h"
#include "qor/pipes/QORNamedPipesClient.h"
#include "support/socket_exchange.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "pipe_requests fuzz target: %s\n", what);
    std::abort();
}

// The requests a stream holds, read as the framing defines them.
std::vector<std::string> ExpectedRequests(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> requests;
    while (size >= 4) {
        std::uint32_t length;
        std::memcpy(&length, data, 4);
        data += 4;
        size -= 4;
        if (length == 0 || length > qorpipes::kMaxRequestBytes || length > size) break;
        requests.emplace_back(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
    }
    return requests;
}

struct Expectation {
    std::vector<std::string> requests;
    std::size_t served = 0;
};

qorpipes::HRESULT CheckRequest(const void* request, plat::memory::HGLOBAL*, std::uint32_t*,
                               void* context) {
    auto& expected = *static_cast<Expectation*>(context);
    if (expected.served >= expected.requests.size()) Fail("a request the stream does not hold");
    const std::string& next = expected.requests[expected.served++];
    const auto* bytes = static_cast<const char*>(request);
    if (std::memcmp(bytes, next.data(), next.size()) != 0) Fail("a request's bytes changed");
    if (bytes[next.size()] != 0 || bytes[next.size() + 1] != 0) Fail("no terminator");
    return qorpipes::kOk;
}

// The service's server of the whole run (its pipe name needs no session of the model), on a
// model folder of its own removed at exit.
class Server {
public:
    Server() {
        char pattern[] = "/tmp/wardline-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) Fail("cannot make a temporary folder");
        base_ = pattern;
        ::setenv("WARDLINE_MACHINE", base_.c_str(), 1);
        std::filesystem::create_directories(plat::model::Subfolder("pipe"));
        if (KavStartPipeServer(u"service", &CheckRequest, &expectation) != qorpipes::kOk)
            Fail("cannot start the server");
        if (plat::pipe::HostPath(u"\\\\.\\pipe\\kav.service.0.4F78", socket_) !=
            plat::ERROR_SUCCESS)
            Fail("no socket path");
    }
    ~Server() {
        KavStopPipeServer();
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    // A connection the server has taken into an instance.
    int Connect() const {
        for (int attempt = 0; attempt < 2000; ++attempt) {
            const int fd = plat::unixsock::ConnectStream(socket_);
            char taken = 0;
            if (fd >= 0 && ::recv(fd, &taken, 1, MSG_WAITALL) == 1 && taken == 1) return fd;
            if (fd >= 0) ::close(fd);
            ::poll(nullptr, 0, 5);  // the server thread may still be creating its socket
        }
        Fail("the server takes no connection");
    }

    Expectation expectation;

private:
    std::filesystem::path base_;
    std::filesystem::path socket_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    server.expectation = {ExpectedRequests(data, size), 0};
    const int fd = server.Connect();
    const std::vector<std::uint8_t> replies = fuzz_support::Exchange(fd, data, size);
    ::close(fd);
    // The server closed the connection, so it has served all it will of this stream.
    if (server.expectation.served != server.expectation.requests.size()) Fail("a request lost");
    // One "OK:00000000" (UTF-16, with its terminator) per request, each framed.
    constexpr std::uint32_t kReplyBytes = 24;
    if (replies.size() != server.expectation.served * (4 + kReplyBytes)) Fail("replies missing");
    for (std::size_t at = 0; at < replies.size(); at += 4 + kReplyBytes) {
        std::uint32_t length;
        std::memcpy(&length, &replies[at], 4);
        if (length != kReplyBytes || replies[at + 4] != 'O' || replies[at + 6] != 'K')
            Fail("a reply not framed as success");
    }
    return 0;
}
