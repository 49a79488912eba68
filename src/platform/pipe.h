// Named pipes in message mode over Unix stream sockets in the model's pipe/ folder. One socket
// file per pipe name serves every instance of it; each message is a 32-bit length and its
// bytes, and a reader that asks for less than a whole message gets ERROR_MORE_DATA and the rest
// on its next reads, as a message-mode pipe reports it. A client counts as connected only once
// the server has taken it into an instance, so a client beyond the server's instances waits.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/win_types.h"

namespace plat::pipe {

// The host socket of a pipe path "\\.\pipe\NAME" (the name without regard to case, as Windows
// compares pipe names); ERROR_INVALID_NAME for anything else or a name that is not one file
// name.
WinError HostPath(std::u16string_view pipePath, std::filesystem::path& hostPath);

// Who is at the other end of a connection, as the kernel saw it when the connection was made.
struct Peer {
    DWORD processId = 0;
    std::uint32_t userId = 0;
};

class Connection {
public:
    Connection() = default;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    bool IsOpen() const { return fd_.get() >= 0; }
    // Readable when a message (or the end of the connection) is waiting.
    int PollFd() const { return fd_.get(); }
    const Peer& peer() const { return peer_; }

    // Reads up to `capacity` bytes of the current message. ERROR_MORE_DATA (with `read` set)
    // when part of it is still to come; ERROR_BROKEN_PIPE when the other end closed.
    WinError ReadMessage(void* buffer, DWORD capacity, DWORD& read);
    // Writes one whole message.
    WinError WriteMessage(const void* data, DWORD size);

    // The same without waiting, for a server that serves several peers on one thread: a peer
    // that sends or takes its bytes slowly then holds nobody but itself. A connection is read
    // either this way or by ReadMessage, not both.
    //
    // Appends to `message` what has arrived of the current message, in reads of at most
    // `chunk` bytes; `whole` tells whether the message is complete. ERROR_INVALID_DATA when the
    // message announces more than `limit` bytes, ERROR_BROKEN_PIPE when the other end closed.
    WinError ReadAvailable(std::vector<std::uint8_t>& message, DWORD chunk, DWORD limit,
                           bool& whole);
    // Keeps one whole message to send; SendQueued sends what the peer takes now of it.
    void QueueMessage(const void* data, DWORD size);
    WinError SendQueued(bool& done);
    bool HasQueued() const { return sent_ < outgoing_.size(); }

    void Close();

private:
    friend class Listener;
    friend WinError Open(std::u16string_view, Connection&);
    UniqueFd fd_;
    Peer peer_;
    std::uint32_t leftInMessage_ = 0;
    bool inMessage_ = false;
    std::array<std::uint8_t, 4> header_{};  // the length of the next message, as it arrives
    size_t headerRead_ = 0;
    std::vector<std::uint8_t> outgoing_;  // a queued message with its length
    size_t sent_ = 0;
};

// The server end of a pipe name. The socket file gets `mode` at once (never what the umask
// gives); who may connect is the mode's business, what they may ask is the server's.
class Listener {
public:
    static WinError Create(std::u16string_view pipePath, mode_t mode, Listener& listener);
    Listener() = default;
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) noexcept = default;
    ~Listener();

    // Readable when a client waits to be taken.
    int PollFd() const { return fd_.get(); }
    // Takes the next waiting client into an instance and tells it so.
    WinError Accept(Connection& connection);

private:
    UniqueFd fd_;
    std::filesystem::path hostPath_;
    ino_t boundInode_ = 0;  // of the socket file this listener made
};

// Opens the pipe as a client: ERROR_FILE_NOT_FOUND when nobody serves it; while the server's
// instances are all taken it waits, as a client looping on WaitNamedPipe would.
WinError Open(std::u16string_view pipePath, Connection& connection);

}  // namespace plat::pipe
