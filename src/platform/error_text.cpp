/*
 * Maps a Windows error number to its system message text: kMessages is ordered by code, which is
 * checked at compile time, and SystemMessage finds a code by binary search, giving no value for a
 * code the table lacks.
 */
#include "platform/error_text.h"

#include <algorithm>
#include <iterator>

#include "platform/control_device.h"
#include "platform/sqlite_file.h"

namespace plat {

namespace {

// The text keeps its trailing "\r\n" and any "%1" insert unfilled; SystemMessage returns it as it
// stands.
struct MessageEntry {
    WinError code;
    const char16_t* text;
};

// Sorted by code. Every error number the layer declares has its text here, so a caller that
// prints an error it got from the layer always finds one.
constexpr MessageEntry kMessages[] = {
    {ERROR_SUCCESS, u"The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, u"Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified.\r\n"},
    {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, u"The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY,
     u"Not enough memory resources are available to process this command.\r\n"},
    {ERROR_BAD_ENVIRONMENT, u"The environment is incorrect.\r\n"},
    {ERROR_INVALID_DATA, u"The data is invalid.\r\n"},
    {ERROR_NOT_READY, u"The device is not ready.\r\n"},
    {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning.\r\n"},
    {ERROR_SHARING_VIOLATION,
     u"The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_LOCK_VIOLATION,
     u"The process cannot access the file because another process has locked a portion of the "
     u"file.\r\n"},
    {ERROR_NOT_SUPPORTED, u"The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, u"The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended.\r\n"},
    {ERROR_DISK_FULL, u"There is not enough space on the disk.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty.\r\n"},
    {ERROR_BAD_PATHNAME, u"The specified path is invalid.\r\n"},
    {ERROR_BUSY, u"The requested resource is in use.\r\n"},
    {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists.\r\n"},
    {ERROR_BAD_EXE_FORMAT, u"%1 is not a valid Win32 application.\r\n"},
    {ERROR_PIPE_BUSY, u"All pipe instances are busy.\r\n"},
    {ERROR_NO_DATA, u"The pipe is being closed.\r\n"},
    {ERROR_PIPE_NOT_CONNECTED, u"No process is on the other end of the pipe.\r\n"},
    {ERROR_MORE_DATA, u"More data is available.\r\n"},
    {WAIT_TIMEOUT_ERROR, u"The wait operation timed out.\r\n"},
    {ERROR_NO_MORE_ITEMS, u"No more data is available.\r\n"},
    {device::ERROR_MR_MID_NOT_FOUND,
     u"The system cannot find message text for message number 0x%1 in the message file for "
     u"%2.\r\n"},
    {ERROR_PIPE_CONNECTED, u"There is a process on other end of the pipe.\r\n"},
    {device::ERROR_DEVICE_ALREADY_ATTACHED,
     u"An attempt was made to attach to a device that was already attached to another "
     u"device.\r\n"},
    {ERROR_KEY_DELETED,
     u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {ERROR_INVALID_SERVICE_CONTROL, u"The requested control is not valid for this service.\r\n"},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     u"The service did not respond to the start or control request in a timely fashion.\r\n"},
    {ERROR_SERVICE_NO_THREAD, u"A thread could not be created for the service.\r\n"},
    {ERROR_SERVICE_ALREADY_RUNNING, u"An instance of the service is already running.\r\n"},
    {ERROR_SERVICE_DISABLED,
     u"The service cannot be started, either because it is disabled or because it has no "
     u"enabled devices associated with it.\r\n"},
    {ERROR_SERVICE_DOES_NOT_EXIST,
     u"The specified service does not exist as an installed service.\r\n"},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
     u"The service cannot accept control messages at this time.\r\n"},
    {ERROR_SERVICE_NOT_ACTIVE, u"The service has not been started.\r\n"},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     u"The service process could not connect to the service controller.\r\n"},
    {ERROR_SERVICE_SPECIFIC_ERROR, u"The service has returned a service-specific error code.\r\n"},
    {ERROR_SERVICE_MARKED_FOR_DELETE, u"The specified service has been marked for deletion.\r\n"},
    {ERROR_SERVICE_EXISTS, u"The specified service already exists.\r\n"},
    {device::ERROR_DEVICE_NOT_CONNECTED, u"The device is not connected.\r\n"},
    {ERROR_FILE_CORRUPT, u"The file or directory is corrupted and unreadable.\r\n"},
    {device::ERROR_NO_SYSTEM_RESOURCES,
     u"Insufficient system resources exist to complete the requested service.\r\n"},
    {ERROR_TIMEOUT, u"This operation returned because the timeout period expired.\r\n"},
    {ERROR_DATABASE_FAILURE, u"Unable to read from or write to the database.\r\n"},
};

// An entry added out of order fails the build, since the lower_bound lookup needs ascending codes;
// equal codes still pass, and the lookup then finds the first of them.
static_assert(std::is_sorted(std::begin(kMessages), std::end(kMessages),
                             [](const MessageEntry& a, const MessageEntry& b) {
                                 return a.code < b.code;
                             }),
              "kMessages must stay sorted by code");

}  // namespace

std::optional<std::u16string> SystemMessage(WinError code) {
    // lower_bound stops at the first entry whose code is not below the wanted one: a code between
    // two entries lands on the larger one, and a code above every entry lands on the end.
    const auto entry =
        std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                         [](const MessageEntry& e, WinError wanted) { return e.code < wanted; });
    if (entry == std::end(kMessages) || entry->code != code) return std::nullopt;
    // The text is copied into a new string on each call.
    return std::u16string(entry->text);
}

}  // namespace plat
