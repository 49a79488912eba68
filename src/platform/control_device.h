// The filter driver's control device "\\.\KavFlt" as a user-mode caller sees it: CreateFile,
// DeviceIoControl, ReadFile and CloseHandle, with the driver's NTSTATUS turned into the
// Windows error the caller gets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/unique_fd.h"
#include "platform/win_types.h"

namespace plat::device {

inline constexpr WinError ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr WinError ERROR_DEVICE_ALREADY_ATTACHED = 548;
inline constexpr WinError ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr WinError ERROR_NO_SYSTEM_RESOURCES = 1450;

// RtlNtStatusToDosError for the statuses the driver returns; a status it does not know gives
// ERROR_MR_MID_NOT_FOUND (317), as on Windows.
WinError WinErrorFromNtStatus(std::uint32_t status);

class ControlDevice {
public:
    // CreateFile("\\.\KavFlt"). ERROR_FILE_NOT_FOUND when the driver does not run; the driver's
    // refusal (a second client) as its Windows error, its NTSTATUS in `*status` when asked.
    static std::unique_ptr<ControlDevice> Open(std::u16string_view path, WinError& error,
                                               std::uint32_t* status = nullptr);
    ~ControlDevice();  // CloseHandle
    ControlDevice(const ControlDevice&) = delete;
    ControlDevice& operator=(const ControlDevice&) = delete;

    // DeviceIoControl. A status that is a warning (0x8xxxxxxx) fails like an error, as on
    // Windows, with its own Windows error (STATUS_BUFFER_OVERFLOW gives ERROR_MORE_DATA).
    WinError IoControl(DWORD code, const void* input, DWORD inputSize, void* output,
                       DWORD outputSize, DWORD* returned);
    // ReadFile: 0 bytes when the trace buffer is empty.
    WinError Read(void* buffer, DWORD size, DWORD* read);

    // The NTSTATUS behind the last call.
    std::uint32_t lastStatus() const { return lastStatus_.load(); }

    // Waits up to `timeoutMs` for the driver to go away (its end of the connection closed);
    // whether it has. Takes no turn with the calls, so a client can watch while it works.
    bool WaitForLoss(DWORD timeoutMs) const;

private:
    ControlDevice(int fd, int watchFd) : fd_(fd), watchFd_(watchFd) {}
    WinError Transfer(std::uint32_t operation, DWORD code, const void* input, DWORD inputSize,
                      void* output, DWORD outputSize, DWORD* returned);
    // Calls from several threads take turns, as synchronous I/O on one Windows handle does:
    // each request and its reply share the one connection.
    std::mutex mutex_;
    UniqueFd fd_;
    // The same connection, for WaitForLoss: it stays open when a failed call drops fd_.
    const UniqueFd watchFd_;
    std::atomic<bool> lost_ = false;
    std::atomic<std::uint32_t> lastStatus_ = 0;
};

}  // namespace plat::device
