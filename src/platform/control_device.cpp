#include "platform/control_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/control_device_wire.h"
#include "platform/text.h"
#include "platform/unix_socket.h"

namespace plat::device {

namespace {

constexpr std::u16string_view kDevicePath = u"\\\\.\\KavFlt";

// What the caller sees when the connection to the driver breaks during a call: the driver is
// gone, and the handle stays useless until it is closed.
constexpr std::uint32_t STATUS_DEVICE_NOT_CONNECTED = 0xC000009D;
constexpr std::uint32_t STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
constexpr std::uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
constexpr std::uint32_t STATUS_INVALID_PARAMETER = 0xC000000D;

struct StatusMapping {
    std::uint32_t status;
    WinError error;
};

constexpr StatusMapping kStatusMappings[] = {
    {0x00000000, ERROR_SUCCESS},
    {0x80000005, ERROR_MORE_DATA},                // STATUS_BUFFER_OVERFLOW
    {0xC000000D, ERROR_INVALID_PARAMETER},        // STATUS_INVALID_PARAMETER
    {0xC0000010, ERROR_INVALID_FUNCTION},         // STATUS_INVALID_DEVICE_REQUEST
    {0xC0000013, ERROR_NOT_READY},                // STATUS_NO_MEDIA_IN_DEVICE
    {0xC0000022, ERROR_ACCESS_DENIED},            // STATUS_ACCESS_DENIED
    {0xC0000033, ERROR_INVALID_NAME},             // STATUS_OBJECT_NAME_INVALID
    {0xC0000034, ERROR_FILE_NOT_FOUND},           // STATUS_OBJECT_NAME_NOT_FOUND
    {0xC0000038, ERROR_DEVICE_ALREADY_ATTACHED},  // STATUS_DEVICE_ALREADY_ATTACHED
    {0xC000003A, ERROR_PATH_NOT_FOUND},           // STATUS_OBJECT_PATH_NOT_FOUND
    {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},      // STATUS_INSUFFICIENT_RESOURCES
    {0xC000009D, ERROR_DEVICE_NOT_CONNECTED},     // STATUS_DEVICE_NOT_CONNECTED
};

// Errors (severity 3) carry no output; successes and warnings do, as the I/O manager copies a
// buffered request's output only for them.
bool CarriesOutput(std::uint32_t status) {
    return status < 0xC0000000u;
}

}  // namespace

WinError WinErrorFromNtStatus(std::uint32_t status) {
    for (const StatusMapping& mapping : kStatusMappings)
        if (mapping.status == status) return mapping.error;
    return ERROR_MR_MID_NOT_FOUND;
}

std::unique_ptr<ControlDevice> ControlDevice::Open(std::u16string_view path, WinError& error,
                                                   std::uint32_t* status) {
    if (status) *status = STATUS_OBJECT_NAME_NOT_FOUND;
    if (!text::EqualsNoCase(path, kDevicePath)) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // No socket, or one left behind by a driver that is gone: the device does not exist. A
    // socket the caller may not open is a refusal, and must read as one, not as a missing driver.
    const int fd = unixsock::ConnectStream(ControlSocketPath());
    if (fd < 0) {
        const bool refused = errno == EACCES || errno == EPERM;
        if (status && refused) *status = STATUS_ACCESS_DENIED;
        error = refused ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    ReplyHeader reply;
    if (!unixsock::ReadAll(fd, &reply, sizeof reply) || reply.outputSize != 0) {
        ::close(fd);
        if (status) *status = STATUS_DEVICE_NOT_CONNECTED;
        error = ERROR_DEVICE_NOT_CONNECTED;
        return nullptr;
    }
    if (status) *status = reply.status;
    if (reply.status != 0) {
        ::close(fd);
        error = WinErrorFromNtStatus(reply.status);
        return nullptr;
    }
    const int watchFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watchFd < 0) {
        error = ErrorFromErrno(errno);
        ::close(fd);
        return nullptr;
    }
    error = ERROR_SUCCESS;
    return std::unique_ptr<ControlDevice>(new ControlDevice(fd, watchFd));
}

bool ControlDevice::WaitForLoss(DWORD timeoutMs) const {
    if (lost_.load()) return true;
    pollfd watch{watchFd_.get(), POLLRDHUP, 0};
    int ready;
    do {
        ready = ::poll(&watch, 1, static_cast<int>(std::min<DWORD>(timeoutMs, INT32_MAX)));
    } while (ready < 0 && errno == EINTR);
    return lost_.load() || (ready > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
}

ControlDevice::~ControlDevice() = default;

WinError ControlDevice::IoControl(DWORD code, const void* input, DWORD inputSize, void* output,
                                  DWORD outputSize, DWORD* returned) {
    return Transfer(static_cast<std::uint32_t>(Operation::Control), code, input, inputSize, output,
                    outputSize, returned);
}

WinError ControlDevice::Read(void* buffer, DWORD size, DWORD* read) {
    return Transfer(static_cast<std::uint32_t>(Operation::Read), 0, nullptr, 0, buffer, size, read);
}

WinError ControlDevice::Transfer(std::uint32_t operation, DWORD code, const void* input,
                                 DWORD inputSize, void* output, DWORD outputSize, DWORD* returned) {
    std::lock_guard lock(mutex_);
    if (returned) *returned = 0;
    if (inputSize > kMaxTransfer || (inputSize > 0 && !input) || (outputSize > 0 && !output)) {
        lastStatus_ = STATUS_INVALID_PARAMETER;
        return ERROR_INVALID_PARAMETER;
    }
    if (fd_.get() < 0) {
        lastStatus_ = STATUS_DEVICE_NOT_CONNECTED;
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    // The driver never answers with more than one transfer's worth; a larger buffer is simply
    // not filled.
    const RequestHeader request{operation, code, inputSize,
                                std::min<DWORD>(outputSize, kMaxTransfer)};
    ReplyHeader reply;
    const bool exchanged =
        unixsock::WriteAll(fd_.get(), &request, sizeof request) &&
        (inputSize == 0 || unixsock::WriteAll(fd_.get(), input, inputSize)) &&
        unixsock::ReadAll(fd_.get(), &reply, sizeof reply) &&
        reply.outputSize <= request.outputSize &&
        (reply.outputSize == 0 || unixsock::ReadAll(fd_.get(), output, reply.outputSize));
    if (!exchanged) {
        // The driver went away, or answered out of step: nothing later on this connection can
        // be trusted.
        fd_.reset(-1);
        lost_ = true;
        lastStatus_ = STATUS_DEVICE_NOT_CONNECTED;
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    lastStatus_ = reply.status;
    if (returned && CarriesOutput(reply.status)) *returned = reply.outputSize;
    return WinErrorFromNtStatus(reply.status);
}

}  // namespace plat::device
