// The client side of the control device against a scripted peer on the model's socket: what
// the caller sees when the driver refuses, answers, goes away or falls out of step.
#include "platform/control_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/control_device_wire.h"
#include "platform/unix_socket.h"
#include "support/temp_machine.h"

namespace {

using plat::DWORD;
using plat::device::ControlDevice;
using plat::device::kMaxTransfer;
using plat::device::ReplyHeader;
using plat::device::RequestHeader;

// The name handed to ControlDevice::Open in every test; the scripted peer does not see it and
// listens on ControlSocketPath() whatever this name is.
constexpr char16_t kDevicePath[] = u"\\\\.\\KavFlt";
// Status that Open's status out-parameter and lastStatus() are expected to report whenever the
// peer breaks the exchange instead of answering it.
constexpr std::uint32_t kNotConnected = 0xC000009D;

// One connection served by `script` on a thread, in place of the driver.
class ScriptedDriver {
public:
    // The socket is bound before the thread starts, so a client opening right after construction
    // finds it listening. The thread waits up to 5 s for a single connection, runs the script on
    // it and closes it; if no client connects in time, the script never runs.
    explicit ScriptedDriver(std::function<void(int)> script) {
        const auto path = plat::device::ControlSocketPath();
        // Binding a Unix socket needs its folder to exist.
        std::filesystem::create_directories(path.parent_path());
        // A negative descriptor here shows up as Listening() returning false.
        listenFd_ = plat::unixsock::BindStream(path, 0600);
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd fd{listenFd_, POLLIN, 0};
            // The timeout keeps the destructor's join from blocking forever when a test never
            // connects.
            if (poll(&fd, 1, 5000) != 1) return;
            const int client = accept(listenFd_, nullptr, nullptr);
            if (client < 0) return;
            // Closing the connection once the script returns is what the client sees as the driver
            // going away, as in the case closed without a word.
            script(client);
            close(client);
        });
    }
    // The thread is joined before the listening descriptor is closed, because the thread may still
    // be polling or accepting on it.
    ~ScriptedDriver() {
        thread_.join();
        close(listenFd_);
    }
    bool Listening() const { return listenFd_ >= 0; }

private:
    int listenFd_ = -1;
    std::thread thread_;
};

// Sends a reply header and then the payload. claimedSize lets a script announce a size other than
// what it sends: Reply(fd, 0, {1, 2}, 4) promises 4 bytes, delivers 2, and the script then closes
// the connection.
bool Reply(int fd, std::uint32_t status, const std::vector<std::uint8_t>& output = {},
           std::uint32_t claimedSize = UINT32_MAX) {
    const ReplyHeader header{status, claimedSize == UINT32_MAX
                                         ? static_cast<std::uint32_t>(output.size())
                                         : claimedSize};
    return plat::unixsock::WriteAll(fd, &header, sizeof header) &&
           (output.empty() || plat::unixsock::WriteAll(fd, output.data(), output.size()));
}

// Reads one request header, then exactly header.inputSize payload bytes; it fails if the peer
// closes early.
bool ReadRequest(int fd, RequestHeader& header, std::vector<std::uint8_t>& input) {
    if (!plat::unixsock::ReadAll(fd, &header, sizeof header)) return false;
    input.resize(header.inputSize);
    return input.empty() || plat::unixsock::ReadAll(fd, input.data(), input.size());
}

// Open waits for a first reply from the driver. A failing status from that reply is handed back
// through status and mapped to error. A closed connection, or a success that carries output, both
// count as not connected.
TEST(ControlDevice, OpenFailsWithTheDriversStatusOrWhenItIsGone) {
    TempMachine machine;
    const struct {
        const char* what;
        std::function<void(int)> script;
        plat::WinError error;
        std::uint32_t status;
    } cases[] = {
        {"refused", [](int fd) { Reply(fd, 0xC0000038); }, 548, 0xC0000038},
        {"closed without a word", [](int) {}, 1167, kNotConnected},
        {"an open reply with output",
         [](int fd) {
             Reply(fd, 0, {1, 2});
         },
         1167, kNotConnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh driver on the same path; the previous one's destructor has
        // already joined its thread and closed its socket.
        ScriptedDriver driver(c.script);
        ASSERT_TRUE(driver.Listening());
        plat::WinError error = 0;
        std::uint32_t status = 0;
        EXPECT_EQ(ControlDevice::Open(kDevicePath, error, &status), nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(status, c.status);
    }
}

// A driver that dies during a call, or answers with more than was asked, ends the handle's
// use: the call and every later one fail with the device not connected, without hanging.
TEST(ControlDevice, BrokenAnswersFailTheCallAndTheHandle) {
    TempMachine machine;
    const struct {
        const char* what;
        std::function<void(int)> afterRequest;
    } cases[] = {
        {"gone before answering", [](int) {}},
        {"answer larger than the room",
         [](int fd) {
             Reply(fd, 0, {1, 2, 3, 4, 5, 6, 7, 8});
         }},
        {"answer cut short",
         [](int fd) {
             Reply(fd, 0, {1, 2}, 4);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The script first lets Open succeed with status 0 and no output, then reads one request
        // before breaking the exchange in the case's way.
        ScriptedDriver driver([&c](int fd) {
            RequestHeader header;
            std::vector<std::uint8_t> input;
            if (Reply(fd, 0) && ReadRequest(fd, header, input)) c.afterRequest(fd);
        });
        plat::WinError error = 0;
        const auto device = ControlDevice::Open(kDevicePath, error);
        ASSERT_NE(device, nullptr) << error;
        // The nines and 99 are sentinels: the call must reset returned to 0 even though the answer
        // was unusable.
        std::uint8_t output[4] = {9, 9, 9, 9};
        DWORD returned = 99;
        // Here the 8-byte answer overflows the 4-byte room, and the cut-short answer ends 2 bytes
        // into the 4 it announced.
        EXPECT_EQ(device->IoControl(0x84004, nullptr, 0, output, sizeof output, &returned), 1167u);
        EXPECT_EQ(device->lastStatus(), kNotConnected);
        EXPECT_EQ(returned, 0u);
        // A later call on the same handle fails the same way without waiting on the peer.
        EXPECT_EQ(device->Read(output, sizeof output, &returned), 1167u);
    }
}

// What goes out is the caller's request as framed (the room capped at one transfer); what
// comes back is copied for successes and warnings, not for errors.
TEST(ControlDevice, RequestsAndAnswersAsFramed) {
    TempMachine machine;
    // Filled by the script thread; the test reads them only after the driver's destructor has
    // joined that thread.
    std::vector<RequestHeader> seen;
    std::vector<std::vector<std::uint8_t>> inputs;
    {
        ScriptedDriver driver([&](int fd) {
            if (!Reply(fd, 0)) return;
            const struct {
                std::uint32_t status;
                std::vector<std::uint8_t> output;
            } answers[] = {{0x80000005, {1, 2, 3}}, {0xC0000022, {}}, {0, {7, 7}}};
            for (const auto& answer : answers) {
                RequestHeader header;
                std::vector<std::uint8_t> input;
                if (!ReadRequest(fd, header, input)) return;
                seen.push_back(header);
                inputs.push_back(input);
                if (!Reply(fd, answer.status, answer.output)) return;
            }
        });
        plat::WinError error = 0;
        auto device = ControlDevice::Open(kDevicePath, error);
        ASSERT_NE(device, nullptr) << error;

        const std::uint8_t input[] = {0xAA, 0xBB};
        // The room is larger than kMaxTransfer so the test can show the request's outputSize is
        // capped to it (checked against seen[0]).
        std::vector<std::uint8_t> output(kMaxTransfer + 16, 0);
        DWORD returned = 0;
        // The first answer's status still copies its 3 bytes, so returned is 3 and output[2] holds
        // the third byte.
        EXPECT_EQ(device->IoControl(0x84010, input, 2, output.data(),
                                    static_cast<DWORD>(output.size()), &returned),
                  234u);
        EXPECT_EQ(device->lastStatus(), 0x80000005u);
        EXPECT_EQ(returned, 3u);
        EXPECT_EQ(output[2], 3);
        // An error status copies nothing: returned drops to 0 and the call returns the mapped
        // error.
        EXPECT_EQ(device->IoControl(0x84008, nullptr, 0, output.data(), 8, &returned), 5u);
        EXPECT_EQ(returned, 0u);
        // Read is sent as its own operation with outputSize 16 and receives the two bytes of the
        // last answer.
        EXPECT_EQ(device->Read(output.data(), 16, &returned), 0u);
        EXPECT_EQ(returned, 2u);
        EXPECT_EQ(output[1], 7);
    }  // the script has ended: what it saw can be read

    ASSERT_EQ(seen.size(), 3u);
    // IoControl goes out as operation 1, and Read as operation 2 (seen[2]).
    EXPECT_EQ(seen[0].operation, 1u);
    EXPECT_EQ(seen[0].code, 0x84010u);
    EXPECT_EQ(seen[0].outputSize, kMaxTransfer);
    EXPECT_EQ(inputs[0], std::vector<std::uint8_t>({0xAA, 0xBB}));
    // A null input of size 0 is framed with inputSize 0 and no payload.
    EXPECT_EQ(seen[1].inputSize, 0u);
    EXPECT_EQ(seen[2].operation, 2u);
    EXPECT_EQ(seen[2].outputSize, 16u);
}

}  // namespace
