// Basic Windows-compatible scalar types and the error numbers that cross the platform layer.
// Values are the documented Windows ones, so callers can compare and print them as on Windows.
#pragma once

#include <cstdint>

namespace plat {

using DWORD = std::uint32_t;
using WinError = std::uint32_t;  // a Windows system error number (0 = success)

inline constexpr WinError ERROR_SUCCESS = 0;
inline constexpr WinError ERROR_FILE_NOT_FOUND = 2;
inline constexpr WinError ERROR_PATH_NOT_FOUND = 3;
inline constexpr WinError ERROR_ACCESS_DENIED = 5;
inline constexpr WinError ERROR_INVALID_HANDLE = 6;
inline constexpr WinError ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr WinError ERROR_BAD_ENVIRONMENT = 10;
inline constexpr WinError ERROR_INVALID_DATA = 13;
inline constexpr WinError ERROR_NOT_SAME_DEVICE = 17;
inline constexpr WinError ERROR_NOT_READY = 21;
inline constexpr WinError ERROR_SHARING_VIOLATION = 32;
inline constexpr WinError ERROR_NOT_SUPPORTED = 50;
inline constexpr WinError ERROR_FILE_EXISTS = 80;
inline constexpr WinError ERROR_INVALID_PARAMETER = 87;
inline constexpr WinError ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr WinError ERROR_BAD_PATHNAME = 161;
inline constexpr WinError ERROR_ALREADY_EXISTS = 183;
inline constexpr WinError ERROR_BAD_EXE_FORMAT = 193;
inline constexpr WinError ERROR_MORE_DATA = 234;
inline constexpr WinError ERROR_NO_MORE_ITEMS = 259;
inline constexpr WinError WAIT_TIMEOUT_ERROR = 258;
inline constexpr WinError ERROR_KEY_DELETED = 1018;
inline constexpr WinError ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr WinError ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr WinError ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr WinError ERROR_SERVICE_DISABLED = 1058;
inline constexpr WinError ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr WinError ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr WinError ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr WinError ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr WinError ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr WinError ERROR_SERVICE_EXISTS = 1073;
inline constexpr WinError ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr WinError ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr WinError ERROR_INVALID_NAME = 123;
inline constexpr WinError ERROR_DIR_NOT_EMPTY = 145;
inline constexpr WinError ERROR_BUSY = 170;
inline constexpr WinError ERROR_LOCK_VIOLATION = 33;
inline constexpr WinError ERROR_DISK_FULL = 112;
inline constexpr WinError ERROR_GEN_FAILURE = 31;
inline constexpr WinError ERROR_BROKEN_PIPE = 109;
inline constexpr WinError ERROR_PIPE_BUSY = 231;
inline constexpr WinError ERROR_NO_DATA = 232;
inline constexpr WinError ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr WinError ERROR_PIPE_CONNECTED = 535;
inline constexpr WinError ERROR_TIMEOUT = 1460;
inline constexpr WinError ERROR_INVALID_FUNCTION = 1;
inline constexpr WinError ERROR_DATABASE_FAILURE = 4313;

// The calling thread's last error, as GetLastError/SetLastError keep it.
WinError GetLastError();
void SetLastError(WinError error);

// Translates a POSIX errno into the Windows error a caller of the equivalent Windows function
// would see.
WinError ErrorFromErrno(int err);

}  // namespace plat
