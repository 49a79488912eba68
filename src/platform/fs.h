// File functions on Windows paths of the model's drives: file handles with Windows access
// rights, share modes and creation dispositions, and the path functions that honour the share
// modes of open handles (delete, move, copy).
//
// Share modes hold among all processes that use the layer (see share_lock.h). Where a host
// file system cannot say what Windows would, the differences are these:
// - Deleting or moving a file that every open handle shares for delete takes effect at once;
//   there is no "delete pending" state, and the name is free again immediately.
// - Programs that bypass the layer (coreutils rm, mv, cp) are not held back by share modes.
// - Files other than regular files and folders (FIFOs, sockets, devices) do not open, with
//   ERROR_NOT_SUPPORTED, so that a FIFO on a drive cannot hold a caller forever.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/security.h"
#include "platform/time.h"
#include "platform/unique_fd.h"
#include "platform/win_types.h"

namespace plat::fs {

// Access rights of a file handle. A generic right stands for its standard set of file rights.
using security::DELETE;
using security::GENERIC_ALL;
using security::GENERIC_READ;
using security::GENERIC_WRITE;
using security::READ_CONTROL;
using security::SYNCHRONIZE;
using security::WRITE_DAC;
using security::WRITE_OWNER;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_WRITE_EA = 0x0010;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD FILE_GENERIC_READ =
    READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
inline constexpr DWORD FILE_GENERIC_WRITE = READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES |
                                            FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE;
inline constexpr DWORD FILE_GENERIC_EXECUTE =
    READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;
inline constexpr DWORD FILE_ALL_ACCESS = 0x001F01FF;
// The same bits on a folder: the right to create a file, a subfolder in it.
inline constexpr DWORD FILE_ADD_FILE = 0x0002;
inline constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x0004;

// Share modes.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// Flags and attributes. Attribute bits given to File::Open are accepted and not stored.
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;  // lets folders open
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// MoveFileEx flags.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;

// A file or folder handle (CreateFile / CloseHandle), closed by its destructor.
class File {
public:
    File() = default;
    ~File() { Close(); }
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens or creates `path` as CreateFile does, closing what the object held before. Fails
    // with ERROR_ACCESS_DENIED when the DACL of the file or of its volume does not grant
    // `desiredAccess` to the calling process (a volume device "\\.\E:" opens as its root), with
    // ERROR_SHARING_VIOLATION when an open handle of any process refuses to share what
    // `desiredAccess` asks for, or asks for what `shareMode` refuses. Folders open only with
    // FILE_FLAG_BACKUP_SEMANTICS (ERROR_ACCESS_DENIED otherwise). On success the last error
    // is ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found the file, else 0;
    // CREATE_ALWAYS and TRUNCATE_EXISTING truncate only after the share check passed. The
    // result is also left as the last error on failure.
    WinError Open(std::u16string_view path, DWORD desiredAccess, DWORD shareMode,
                  DWORD creationDisposition, DWORD flagsAndAttributes = 0);
    void Close();
    bool IsOpen() const { return fd_.get() >= 0; }

    // ReadFile from the current position: fills `buffer` unless the end of the file comes
    // first (`bytesRead` 0 at the end). Needs FILE_READ_DATA.
    WinError Read(void* buffer, DWORD size, DWORD& bytesRead);
    // WriteFile at the current position (at the end for an append-only handle). Needs
    // FILE_WRITE_DATA or FILE_APPEND_DATA.
    WinError Write(const void* data, DWORD size, DWORD& bytesWritten);
    // Any of the pointers may be null. Needs FILE_READ_ATTRIBUTES.
    WinError GetFileTime(time::FILETIME* creation, time::FILETIME* lastAccess,
                         time::FILETIME* lastWrite) const;
    WinError GetFileSizeEx(std::int64_t& size) const;
    // The DACL of the file, folder or volume (GetSecurityInfo / SetSecurityInfo with the DACL
    // only); need READ_CONTROL and WRITE_DAC. Defined in file_security.cpp.
    WinError GetSecurity(security::Acl& acl) const;
    WinError SetSecurity(const security::Acl& acl);

private:
    friend WinError CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists);

    UniqueFd fd_;
    DWORD access_ = 0;  // granted rights, generic rights mapped
    bool directory_ = false;
    std::u16string securityKey_;  // where the model keeps its DACL
};

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes = 0;
    time::FILETIME ftCreationTime;
    time::FILETIME ftLastAccessTime;
    time::FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh = 0;
    DWORD nFileSizeLow = 0;
};

// Attributes of a file or folder without opening it (open handles do not matter). Files carry
// FILE_ATTRIBUTE_ARCHIVE, and FILE_ATTRIBUTE_READONLY when nobody may write them.
WinError GetFileAttributesEx(std::u16string_view path, WIN32_FILE_ATTRIBUTE_DATA& data);

bool FileExists(std::u16string_view path);  // a file or a folder
bool DirectoryExists(std::u16string_view path);

WinError CreateDirectory(std::u16string_view path);    // ERROR_ALREADY_EXISTS when it exists
WinError CreateDirectories(std::u16string_view path);  // an existing folder is not an error

// fopen on the file's host path; null with *error set on failure. Ignores share modes.
std::FILE* OpenStdio(std::u16string_view path, const char* mode, WinError* error = nullptr);

// Copies the content, permissions and last-write time. The source is opened for reading
// sharing read only, the target for writing sharing nothing, so an open handle that refuses
// either fails the copy with ERROR_SHARING_VIOLATION. An existing target with `failIfExists`:
// ERROR_FILE_EXISTS.
WinError CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists);
// ERROR_SHARING_VIOLATION while a handle that does not share delete is open on the file;
// ERROR_ACCESS_DENIED for a folder, or when the file's or the volume's DACL refuses DELETE.
WinError DeleteFile(std::u16string_view path);
// Renames a file or folder; its DACL goes with it. The source's and its volume's DACLs must
// grant DELETE, the target volume's FILE_ADD_FILE (else ERROR_ACCESS_DENIED).
// ERROR_SHARING_VIOLATION while a handle that does not share delete
// is open on it; an existing target is ERROR_ALREADY_EXISTS, or with MOVEFILE_REPLACE_EXISTING
// is replaced unless it is a folder or held by a handle that does not share delete
// (ERROR_ACCESS_DENIED). Between host file systems a file is copied and then deleted when
// MOVEFILE_COPY_ALLOWED is given, else ERROR_NOT_SAME_DEVICE; folders never cross.
WinError MoveFileEx(std::u16string_view from, std::u16string_view to, DWORD flags);
// MoveFileEx with MOVEFILE_COPY_ALLOWED.
WinError MoveFile(std::u16string_view from, std::u16string_view to);

}  // namespace plat::fs
