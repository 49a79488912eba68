// The control device "\\.\KavFlt" as the model's socket (kavflt/control): one client at a
// time, each framed request handed to the driver and answered with its status and output.
// Closing the connection is the close of the device.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/control_device_wire.h"
#include "platform/unique_fd.h"

namespace kavflt {

class Driver;

class ControlServer {
public:
    // Binds the control socket (removing a stale socket file left by a killed driver) and serves
    // it on its own thread. Null, with the reason in `error`, when the socket cannot be bound
    // or another driver already serves it. The driver must outlive the server.
    static std::unique_ptr<ControlServer> Start(Driver& driver, std::string& error);
    ~ControlServer();  // stops serving; a connected client is closed (Driver::CloseControl)
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

private:
    // Where the request of the connected client stands: its header is read first, then its
    // input; once complete it is answered, and the next one is read once the whole answer has
    // gone out. The answer waits here while the client does not take it, so that the serving
    // thread never blocks on one client.
    struct Connection {
        int fd = -1;
        plat::device::RequestHeader header;
        std::size_t headerBytes = 0;
        std::size_t inputBytes = 0;  // of header.inputSize, received so far
        std::size_t replySent = 0;   // of reply_, taken by the client so far
        bool replyPending = false;
    };

    ControlServer(Driver& driver, std::filesystem::path socketPath, int listenFd, int stopFd,
                  dev_t socketDevice, ino_t socketInode);
    void Serve();
    void Accept();
    // False when the connection has ended (closed by the client, or no longer in step).
    bool ReceiveFromClient();
    // Carries out the complete request and starts sending its reply; false when the client is
    // gone.
    bool Answer();
    // Sends what the client's socket takes of the pending reply without waiting; false when the
    // client is gone.
    bool SendPendingReply();
    void Disconnect();

    Driver& driver_;
    const std::filesystem::path socketPath_;
    const plat::UniqueFd listenFd_;
    const plat::UniqueFd stopFd_;  // an eventfd: stops the serving thread
    // The socket file this server bound, so that it removes only its own at the end.
    const dev_t socketDevice_;
    const ino_t socketInode_;
    Connection client_;
    // Reused by every request, so that a request allocates nothing once they have grown.
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> reply_;  // the reply header, then the output
    std::thread thread_;
};

}  // namespace kavflt
