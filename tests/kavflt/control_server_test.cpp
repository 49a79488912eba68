// The control device end to end: plat::device on the client side, the real socket, the control
// server and the driver behind it.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_device_fixture.h"
#include "platform/control_device_wire.h"
#include "platform/text.h"
#include "platform/unix_socket.h"
#include "support/command.h"

namespace kavflt::testing {
namespace {

using namespace std::chrono_literals;
using plat::device::ControlDevice;
using plat::device::ControlSocketPath;
using plat::device::kMaxTransfer;
using plat::device::ReplyHeader;
using plat::device::RequestHeader;

constexpr std::uint32_t kControl = static_cast<std::uint32_t>(plat::device::Operation::Control);
constexpr std::uint32_t kRead = static_cast<std::uint32_t>(plat::device::Operation::Read);

// A client that writes the socket's frames by hand, to send what plat::device never would.
// Its reads give up after a few seconds, so a server that fails to answer fails the test
// rather than hanging it.
class RawClient {
public:
    RawClient() : fd_(plat::unixsock::ConnectStream(ControlSocketPath())) {
        const timeval timeout{5, 0};
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawClient() { Close(); }

    // The status of the open, or none when the server sent nothing.
    std::optional<std::uint32_t> OpenStatus() {
        ReplyHeader reply;
        if (fd_ < 0 || !plat::unixsock::ReadAll(fd_, &reply, sizeof reply)) return std::nullopt;
        return reply.status;
    }
    bool Send(const RequestHeader& header, const std::vector<std::uint8_t>& input = {}) {
        return plat::unixsock::WriteAll(fd_, &header, sizeof header) &&
               (input.empty() || plat::unixsock::WriteAll(fd_, input.data(), input.size()));
    }
    std::optional<ReplyHeader> Receive(std::vector<std::uint8_t>& output) {
        ReplyHeader reply;
        if (!plat::unixsock::ReadAll(fd_, &reply, sizeof reply)) return std::nullopt;
        output.resize(reply.outputSize);
        if (reply.outputSize > 0 && !plat::unixsock::ReadAll(fd_, output.data(), output.size()))
            return std::nullopt;
        return reply;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

TEST(ControlDeviceStatus, NtStatusBecomesTheWindowsErrorACallerSees) {
    const struct {
        std::uint32_t status;
        plat::WinError error;
    } cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_BUFFER_OVERFLOW, 234},
        {STATUS_INVALID_PARAMETER, 87},
        {STATUS_INVALID_DEVICE_REQUEST, 1},
        {STATUS_NO_MEDIA_IN_DEVICE, 21},
        {STATUS_ACCESS_DENIED, 5},
        {STATUS_OBJECT_NAME_INVALID, 123},
        {STATUS_OBJECT_NAME_NOT_FOUND, 2},
        {STATUS_DEVICE_ALREADY_ATTACHED, 548},
        {STATUS_OBJECT_PATH_NOT_FOUND, 3},
        {STATUS_INSUFFICIENT_RESOURCES, 1450},
        {STATUS_DEVICE_NOT_CONNECTED, 1167},
        {0xC0000001, 317},  // STATUS_UNSUCCESSFUL: not a status this driver returns
        {0x80000006, 317},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::device::WinErrorFromNtStatus(c.status), c.error)
            << std::hex << "status 0x" << c.status;
}

TEST_F(ServedDriver, VersionIsOnePointOne) {
    const auto device = Open();
    ASSERT_NE(device, nullptr);
    std::uint8_t version[8] = {};
    plat::DWORD returned = 0;
    ASSERT_EQ(
        device->IoControl(IOCTL_FILTER_GET_VERSION, nullptr, 0, version, sizeof version, &returned),
        0u);
    EXPECT_EQ(returned, 4u);
    const std::uint8_t expected[4] = {1, 0, 1, 0};
    EXPECT_EQ(std::memcmp(version, expected, 4), 0);
    EXPECT_EQ(device->lastStatus(), STATUS_SUCCESS);
}

// Each failure reaches the caller with the driver's status and its Windows error; the warning
// of a full or repeated trusted-process add fails like an error.
TEST_F(ServedDriver, ControlFailuresReachTheCaller) {
    const auto device = Open();
    ASSERT_NE(device, nullptr);
    const std::vector<std::uint8_t> add42 = EncodeProcessListChange(42, true);
    plat::DWORD returned = 0;
    ASSERT_EQ(device->IoControl(IOCTL_FILTER_PROCESS_LIST, add42.data(), 8, nullptr, 0, &returned),
              0u);

    const struct {
        const char* what;
        std::uint32_t code;
        std::vector<std::uint8_t> input;
        plat::DWORD outputSize;
        std::uint32_t status;
        plat::WinError error;
    } cases[] = {
        {"version into 2 bytes", IOCTL_FILTER_GET_VERSION, {}, 2, STATUS_INVALID_PARAMETER, 87},
        {"empty card reader", IOCTL_FILTER_SET_VOLUME_ACTION,
         EncodeSetVolumeAction(u"F:\\", 1, u"", false), 0, STATUS_NO_MEDIA_IN_DEVICE, 21},
        {"unknown volume", IOCTL_FILTER_SET_VOLUME_ACTION,
         EncodeSetVolumeAction(u"Z:\\", 1, u"", false), 0, STATUS_OBJECT_NAME_NOT_FOUND, 2},
        {"same process twice", IOCTL_FILTER_PROCESS_LIST, add42, 0, STATUS_BUFFER_OVERFLOW, 234},
        {"unknown code", 0x84020, {}, 0, STATUS_INVALID_PARAMETER, 87},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint8_t output[8];
        returned = 99;
        EXPECT_EQ(
            device->IoControl(c.code, c.input.data(), static_cast<plat::DWORD>(c.input.size()),
                              output, c.outputSize, &returned),
            c.error);
        EXPECT_EQ(device->lastStatus(), c.status);
        EXPECT_EQ(returned, 0u);
    }
}

TEST_F(ServedDriver, OneClientAtATime) {
    auto first = Open();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(driver.Connected());

    plat::WinError error = 0;
    std::uint32_t status = 0;
    EXPECT_EQ(Open(&error, &status), nullptr);
    EXPECT_EQ(error, 548u);
    EXPECT_EQ(status, STATUS_DEVICE_ALREADY_ATTACHED);
    // The refused client changed nothing: the first one is still served.
    std::uint8_t version[4];
    plat::DWORD returned = 0;
    EXPECT_EQ(first->IoControl(IOCTL_FILTER_GET_VERSION, nullptr, 0, version, 4, &returned), 0u);

    first.reset();
    std::unique_ptr<ControlDevice> second;
    EXPECT_TRUE(WaitUntil([&] { return (second = Open()) != nullptr; }, 5s));
}

// Whatever the holder of the device does, a second open is refused at once, and the holder is
// served as before once it goes on.
TEST_F(ServedDriver, SecondOpenIsRefusedWhateverTheHolderDoes) {
    const RequestHeader version{kControl, IOCTL_FILTER_GET_VERSION, 0, 4};
    struct Holder {
        const char* what;
        // Leaves the holder in its state; how many version requests it has sent whole.
        std::function<std::size_t(int fd)> act;
    };
    const Holder holders[] = {
        {"idle", [](int) { return std::size_t{0}; }},
        {"in the middle of a request header",
         [&](int fd) {
             EXPECT_EQ(send(fd, &version, 5, MSG_NOSIGNAL), 5);
             return std::size_t{0};
         }},
        // Requests until the device takes no more: its answers fill the socket unread.
        {"not reading its answers",
         [&](int fd) {
             std::size_t sent = 0;
             while (send(fd, &version, sizeof version, MSG_NOSIGNAL | MSG_DONTWAIT) ==
                    static_cast<ssize_t>(sizeof version))
                 ++sent;
             EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
             return sent;
         }},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.what);
        const int fd = plat::unixsock::ConnectStream(ControlSocketPath());
        ASSERT_GE(fd, 0);
        const timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ReplyHeader opened;
        ASSERT_TRUE(plat::unixsock::ReadAll(fd, &opened, sizeof opened));
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        std::size_t requests = holder.act(fd);

        RawClient second;
        EXPECT_EQ(second.OpenStatus(), STATUS_DEVICE_ALREADY_ATTACHED);

        // The holder goes on: what it left half sent is completed, and every answer arrives.
        // The answers are read while the rest is written: a holder that left the device's
        // answers unread has both directions full, and a write alone would wait for ever.
        const bool halfSent = std::string_view(holder.what).starts_with("in the middle");
        requests += (halfSent ? 1 : 0) + 1;
        std::string readFault;
        std::thread reader([&] {
            for (std::size_t i = 0; i < requests && readFault.empty(); ++i) {
                ReplyHeader reply;
                std::uint32_t value = 0;
                if (!plat::unixsock::ReadAll(fd, &reply, sizeof reply) ||
                    !plat::unixsock::ReadAll(fd, &value, sizeof value))
                    readFault = "answer " + std::to_string(i) + "/" + std::to_string(requests) +
                                " did not arrive";
                else if (reply.status != STATUS_SUCCESS || reply.outputSize != 4u ||
                         value != 0x00010001u)
                    readFault = "answer " + std::to_string(i) + " is not the version";
            }
        });
        if (halfSent) {
            EXPECT_TRUE(plat::unixsock::WriteAll(
                fd, reinterpret_cast<const std::uint8_t*>(&version) + 5, sizeof version - 5));
        }
        EXPECT_TRUE(plat::unixsock::WriteAll(fd, &version, sizeof version));
        reader.join();
        EXPECT_EQ(readFault, "");
        close(fd);
        ASSERT_TRUE(WaitUntil([&] { return !driver.Connected(); }, 5s));
    }
}

TEST_F(ServedDriver, OpenFindsNoDeviceByAnotherNameOrWithoutTheDriver) {
    const struct {
        std::u16string path;
        plat::WinError error;
    } names[] = {
        {u"\\\\.\\kavflt", 0},  // device names do not regard case
        {u"\\\\.\\KavFlt2", 2},
        {u"KavFlt", 2},
        {u"\\\\.\\KavFlt\\", 2},
    };
    for (const auto& name : names) {
        plat::WinError error = 99;
        auto device = ControlDevice::Open(name.path, error);
        EXPECT_EQ(error, name.error) << plat::text::ToUtf8(name.path);
        EXPECT_EQ(device != nullptr, name.error == 0);
        device.reset();
        // Wait for the close before the next name, which would otherwise meet the open device.
        ASSERT_TRUE(WaitUntil([&] { return !driver.Connected(); }, 5s));
    }

    server.reset();
    EXPECT_FALSE(std::filesystem::exists(ControlSocketPath()));
    plat::WinError error = 0;
    EXPECT_EQ(Open(&error), nullptr);
    EXPECT_EQ(error, plat::ERROR_FILE_NOT_FOUND);
}

// A socket file left by a killed driver is no device, and the next driver replaces it; a
// socket that a running driver serves is not taken from it.
TEST_F(ServedDriver, StaleSocketIsReplacedLiveOneIsKept) {
    std::string error;
    EXPECT_EQ(ControlServer::Start(driver, error), nullptr);
    EXPECT_NE(error.find("another filter driver"), std::string::npos) << error;
    EXPECT_NE(Open(), nullptr) << "the running server lost its socket";
    ASSERT_TRUE(WaitUntil([&] { return !driver.Connected(); }, 5s));

    server.reset();
    const int stale = plat::unixsock::BindStream(ControlSocketPath(), 0600);
    ASSERT_GE(stale, 0);
    close(stale);  // the file stays, with nobody listening
    ASSERT_TRUE(std::filesystem::exists(ControlSocketPath()));
    plat::WinError openError = 0;
    EXPECT_EQ(Open(&openError), nullptr);
    EXPECT_EQ(openError, plat::ERROR_FILE_NOT_FOUND);

    StartServer();
    EXPECT_NE(Open(), nullptr);
}

// A client that goes away in the middle of a request closes the device like any close: the
// trusted processes are forgotten and the next client can open.
TEST_F(ServedDriver, ClientGoneMidRequestClosesTheDevice) {
    {
        RawClient client;
        ASSERT_EQ(client.OpenStatus(), STATUS_SUCCESS);
        std::vector<std::uint8_t> output;
        ASSERT_TRUE(client.Send({kControl, IOCTL_FILTER_PROCESS_LIST, 8, 0},
                                EncodeProcessListChange(42, true)));
        const auto reply = client.Receive(output);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, STATUS_SUCCESS);
        ASSERT_TRUE(client.Send({kControl, IOCTL_FILTER_PROCESS_LIST, 8, 0},
                                {0x2b, 0, 0}));  // three of the eight bytes, then gone
    }
    std::unique_ptr<ControlDevice> next;
    ASSERT_TRUE(WaitUntil([&] { return (next = Open()) != nullptr; }, 5s));
    const std::vector<std::uint8_t> remove42 = EncodeProcessListChange(42, false);
    plat::DWORD returned = 0;
    EXPECT_EQ(next->IoControl(IOCTL_FILTER_PROCESS_LIST, remove42.data(), 8, nullptr, 0, &returned),
              87u)
        << "the close should have emptied the trusted process table";
    const std::vector<std::uint8_t> remove43 = EncodeProcessListChange(43, false);
    EXPECT_EQ(next->IoControl(IOCTL_FILTER_PROCESS_LIST, remove43.data(), 8, nullptr, 0, &returned),
              87u)
        << "the partial request must not have been carried out";
}

// Frames the driver cannot take are refused with a status; the connection stays in step and
// nothing changes.
TEST_F(ServedDriver, MalformedFramesAreRefusedAndChangeNothing) {
    RawClient client;
    ASSERT_EQ(client.OpenStatus(), STATUS_SUCCESS);
    std::vector<std::uint8_t> output;
    ASSERT_TRUE(client.Send({kControl, IOCTL_FILTER_PROCESS_LIST, 8, 0},
                            EncodeProcessListChange(42, true)));
    ASSERT_TRUE(client.Receive(output));

    const struct {
        const char* what;
        RequestHeader header;
        std::size_t inputBytes;
        std::uint32_t status;
        std::uint32_t outputSize;
    } cases[] = {
        {"unknown operation", {7, 0, 0, 16}, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"unknown operation with input", {0, 0, 5, 16}, 5, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"read with input", {kRead, 0, 4, 16}, 4, STATUS_INVALID_PARAMETER, 0},
        {"input above the limit",
         {kControl, IOCTL_FILTER_PROCESS_LIST, kMaxTransfer + 1, 0},
         kMaxTransfer + 1,
         STATUS_INVALID_PARAMETER,
         0},
        {"output room above the limit",
         {kControl, IOCTL_FILTER_GET_VERSION, 0, 0xFFFFFFFF},
         0,
         STATUS_SUCCESS,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Input that would remove the trusted process, were it carried out.
        std::vector<std::uint8_t> input = EncodeProcessListChange(42, false);
        input.resize(c.inputBytes);
        ASSERT_TRUE(client.Send(c.header, input));
        const auto reply = client.Receive(output);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->outputSize, c.outputSize);
    }
    // Still in step, and 42 is still trusted.
    ASSERT_TRUE(client.Send({kControl, IOCTL_FILTER_PROCESS_LIST, 8, 0},
                            EncodeProcessListChange(42, true)));
    const auto reply = client.Receive(output);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, STATUS_BUFFER_OVERFLOW);
}

// Threads that share one handle take turns on its connection: each gets the answer to its own
// request, never a piece of another's.
TEST_F(ServedDriver, ThreadsSharingAHandleGetTheirOwnAnswers) {
    const auto device = Open();
    ASSERT_NE(device, nullptr);
    constexpr int kRounds = 300;
    std::atomic<int> wrongVersions = 0;
    std::atomic<int> failedChanges = 0;
    std::thread versions([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::uint8_t version[8] = {};
            plat::DWORD returned = 0;
            if (device->IoControl(IOCTL_FILTER_GET_VERSION, nullptr, 0, version, sizeof version,
                                  &returned) != 0 ||
                returned != 4 || version[0] != 1 || version[2] != 1)
                ++wrongVersions;
        }
    });
    std::thread changes([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::vector<std::uint8_t> change = EncodeProcessListChange(500, i % 2 == 0);
            std::uint8_t output[8];
            plat::DWORD returned = 0;
            if (device->IoControl(IOCTL_FILTER_PROCESS_LIST, change.data(), 8, output,
                                  sizeof output, &returned) != 0 ||
                returned != 0)
                ++failedChanges;
        }
    });
    versions.join();
    changes.join();
    EXPECT_EQ(wrongVersions, 0);
    EXPECT_EQ(failedChanges, 0);
}

// When the driver goes away under an open handle, calls fail at once with the device not
// connected, and the driver sees its client closed.
TEST_F(ServedDriver, DriverGoneFailsTheCallsOfAnOpenHandle) {
    const auto device = Open();
    ASSERT_NE(device, nullptr);
    server.reset();
    EXPECT_FALSE(driver.Connected());
    std::uint8_t buffer[16];
    plat::DWORD returned = 0;
    EXPECT_EQ(device->IoControl(IOCTL_FILTER_GET_VERSION, nullptr, 0, buffer, 4, &returned), 1167u);
    EXPECT_EQ(device->lastStatus(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(device->Read(buffer, sizeof buffer, &returned), 1167u);
}

// Trace records leave the driver as a byte stream: reads of a few bytes end inside records,
// and the pieces put together give every record whole, in order.
TEST_F(ServedDriver, TraceReadsInSmallPiecesKeepPartialRecords) {
    const auto filter = MountE();
    ASSERT_NE(filter, nullptr);
    const auto device = Open();
    ASSERT_NE(device, nullptr);
    const std::vector<std::uint8_t> trace =
        EncodeSetVolumeAction(u"E:\\", kActionTrace, u"USB\\VID_1&PID_2\\7", false);
    plat::DWORD returned = 0;
    ASSERT_EQ(device->IoControl(IOCTL_FILTER_SET_VOLUME_ACTION, trace.data(),
                                static_cast<plat::DWORD>(trace.size()), nullptr, 0, &returned),
              0u);
    const std::u16string names[] = {u"\\a.txt", u"\\dir\\b.txt", u"\\c.bin"};
    for (std::uint64_t i = 0; i < 3; ++i) ReadThrough(*filter, 0x1000 * (i + 1), names[i], 10 + i);

    std::vector<std::uint8_t> stream;
    std::size_t reads = 0;
    for (;;) {
        std::uint8_t piece[7];
        ASSERT_EQ(device->Read(piece, sizeof piece, &returned), 0u);
        if (returned == 0) break;
        ASSERT_LE(returned, sizeof piece);
        stream.insert(stream.end(), piece, piece + returned);
        ASSERT_LT(++reads, 1000u);
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        TraceRecordView record;
        const std::size_t size = ReadTraceRecord(stream.data() + at, stream.size() - at, record);
        ASSERT_TRUE(size != 0 && size != SIZE_MAX) << "record " << i;
        EXPECT_EQ(record.fileName, u"E:" + names[i]);
        EXPECT_EQ(record.operations, kOpRead);
        EXPECT_EQ(record.fileSize, 10 + i);
        EXPECT_EQ(record.userName, u"alice");
        EXPECT_EQ(record.deviceId, u"USB\\VID_1&PID_2\\7");
        at += size;
    }
    EXPECT_EQ(at, stream.size());
}

}  // namespace
}  // namespace kavflt::testing
