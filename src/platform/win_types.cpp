/*
 * Keeps a per-thread last-error value behind GetLastError and SetLastError, and maps POSIX errno
 * values onto Windows error numbers. Each thread starts at ERROR_SUCCESS and sees only its own
 * SetLastError calls.
 */
#include "platform/win_types.h"

#include <cerrno>

namespace plat {

namespace {
// thread_local, so a failure on one thread cannot overwrite the error another thread is about to
// read.
thread_local WinError t_lastError = ERROR_SUCCESS;
}

WinError GetLastError() {
    return t_lastError;
}
void SetLastError(WinError error) {
    t_lastError = error;
}

// Several errno values share one Windows error (EACCES, EPERM and EROFS all give
// ERROR_ACCESS_DENIED), and any unlisted errno becomes ERROR_GEN_FAILURE.
WinError ErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EBUSY:
            return ERROR_BUSY;
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG:
            return ERROR_BAD_PATHNAME;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        case ENOTSUP:
            return ERROR_NOT_SUPPORTED;
        case ENXIO:
        case ENODEV:
            return ERROR_NOT_READY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace plat
