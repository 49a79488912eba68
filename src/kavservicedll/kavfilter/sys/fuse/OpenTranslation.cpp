#include "kavservicedll/kavfilter/sys/fuse/OpenTranslation.h"

#include <errno.h>
#include <fcntl.h>

#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {
namespace {

// Every CreateFile adds these two to what the caller asked for.
constexpr std::uint32_t kAlwaysGranted = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// GENERIC_READ and GENERIC_WRITE as a file maps them.
constexpr std::uint32_t kGenericRead =
    READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
constexpr std::uint32_t kGenericWrite = READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES |
                                        FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE;
// An append-only writer: every write lands at the end, so it may extend but not overwrite; it
// still changes the file's times, as any writer does.
constexpr std::uint32_t kAppendOnlyWrite = kGenericWrite & ~FILE_WRITE_DATA;

}  // namespace

// flags                         access                        disposition        options
// O_RDONLY                      GENERIC_READ                  FILE_OPEN          NON_DIRECTORY
// O_WRONLY                      GENERIC_WRITE                 FILE_OPEN          NON_DIRECTORY
// O_RDWR                        GENERIC_READ | GENERIC_WRITE  FILE_OPEN          NON_DIRECTORY
// O_WRONLY | O_APPEND           GENERIC_WRITE - WRITE_DATA    (as above)         NON_DIRECTORY
// O_RDWR | O_APPEND             GENERIC_READ + the same       (as above)         NON_DIRECTORY
// O_TRUNC                       (by access mode)              FILE_OVERWRITE
// O_CREAT / create call         (by access mode)              FILE_OPEN_IF
// O_CREAT | O_EXCL              (by access mode)              FILE_CREATE
// O_CREAT | O_TRUNC             (by access mode)              FILE_OVERWRITE_IF
// O_DIRECTORY                   (by access mode)              (as above)         DIRECTORY
// Every other bit (O_LARGEFILE, O_NONBLOCK, O_CLOEXEC, O_NOFOLLOW, O_SYNC ...) changes nothing
// the filter looks at. O_ACCMODE 3 is treated as read and write, the most it could mean.
CreateIntent IntentOfOpen(int flags, bool createCall) {
    CreateIntent intent;
    const int accessMode = flags & O_ACCMODE;
    const bool reads = accessMode != O_WRONLY;
    const bool writes = accessMode != O_RDONLY;
    intent.desiredAccess = kAlwaysGranted;
    if (reads) intent.desiredAccess |= kGenericRead;
    if (writes) intent.desiredAccess |= (flags & O_APPEND) ? kAppendOnlyWrite : kGenericWrite;

    const bool creates = createCall || (flags & O_CREAT) != 0;
    const bool truncates = (flags & O_TRUNC) != 0;
    if (creates && (flags & O_EXCL)) {
        intent.disposition = FILE_CREATE;
    } else if (creates) {
        intent.disposition = truncates ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
    } else {
        intent.disposition = truncates ? FILE_OVERWRITE : FILE_OPEN;
    }
    intent.options = (flags & O_DIRECTORY) ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
    return intent;
}

// operation                     access                        disposition        options
// opendir                       LIST_DIRECTORY | SYNCHRONIZE  FILE_OPEN          DIRECTORY
// mkdir                         LIST_DIRECTORY | SYNCHRONIZE  FILE_CREATE        DIRECTORY
// mknod, symlink, link          GENERIC_WRITE                 FILE_CREATE        NON_DIRECTORY
// chmod, chown, utimens         WRITE_ATTRIBUTES              FILE_OPEN          -
// truncate                      WRITE_ATTRIBUTES | WRITE_DATA FILE_OPEN          -
// unlink, rename source/target  DELETE                        FILE_OPEN          NON_DIRECTORY
// rmdir, rename of a directory  DELETE                        FILE_OPEN          DIRECTORY
CreateIntent IntentOfOpenDirectory() {
    return {FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE};
}

CreateIntent IntentOfMakeDirectory() {
    return {FILE_READ_DATA | SYNCHRONIZE, FILE_CREATE, FILE_DIRECTORY_FILE};
}

CreateIntent IntentOfMakeNode() {
    return {kAlwaysGranted | kGenericWrite, FILE_CREATE, FILE_NON_DIRECTORY_FILE};
}

CreateIntent IntentOfAttributeChange(bool truncates) {
    std::uint32_t access = kAlwaysGranted | FILE_WRITE_ATTRIBUTES;
    if (truncates) access |= FILE_WRITE_DATA;
    return {access, FILE_OPEN, 0};
}

CreateIntent IntentOfDelete(bool directory) {
    return {kAlwaysGranted | DELETE, FILE_OPEN,
            directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE};
}

int ErrnoOfStatus(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS:
            return 0;
        case STATUS_ACCESS_DENIED:
            return EACCES;
        case STATUS_OBJECT_NAME_NOT_FOUND:
        case STATUS_OBJECT_PATH_NOT_FOUND:
            return ENOENT;
        case STATUS_OBJECT_NAME_INVALID:
        case STATUS_INVALID_PARAMETER:
            return EINVAL;
        case STATUS_INSUFFICIENT_RESOURCES:
            return ENOMEM;
        case STATUS_NO_MEDIA_IN_DEVICE:
        case STATUS_DEVICE_NOT_CONNECTED:
            return ENODEV;
        default:
            // Informational statuses are successes; errors and warnings fail the request.
            return NtSuccess(status) ? 0 : EIO;
    }
}

}  // namespace kavflt
