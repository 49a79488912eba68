/*
 * Gives Windows-style file handles and path operations over host files. Each path goes through
 * paths::ToHost, and DACLs are checked through file_security before the host file is touched.
 * Windows sharing is done with share locks. Each open, delete or rename enters a share::Gate on
 * the file's descriptor, checks that the path still names that inode, and retries up to
 * kRaceAttempts times. Only then does it test for conflicts and take or test locks. A File keeps
 * the descriptor, mapped access, folder flag and security key, which its methods test; File
 * methods set the last error through Fail, while the free functions here only return their code.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/file_security.h"
#include "platform/host_folders.h"
#include "platform/paths.h"
#include "platform/share_lock.h"
#include "platform/unique_fd.h"

namespace plat::fs {

namespace stdfs = std::filesystem;

namespace {

// How often an open, delete or move starts again when the path came to name another file
// between opening it and entering its gate; only a program that replaces the file in a tight
// loop can exhaust it.
constexpr int kRaceAttempts = 16;

// O_NONBLOCK keeps the open of a FIFO or similar from blocking; it is cleared once the file proves
// to be regular or a folder.
constexpr int kCommonOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// A missing file in an existing folder, or a missing folder on the way.
WinError MissingError(const stdfs::path& host) {
    std::error_code ec;
    // Example: for "/x/a/b", an existing folder "/x/a" gives ERROR_FILE_NOT_FOUND, otherwise
    // ERROR_PATH_NOT_FOUND; a failing check counts as no folder.
    return stdfs::is_directory(host.parent_path(), ec) ? ERROR_FILE_NOT_FOUND
                                                       : ERROR_PATH_NOT_FOUND;
}

WinError PathError(int err, const stdfs::path& host) {
    switch (err) {
        case ENOENT:
            return MissingError(host);
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EISDIR:
            // Opening a folder as a file is refused as Windows refuses it.
            return ERROR_ACCESS_DENIED;
        default:
            return ErrorFromErrno(err);
    }
}

bool SameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `host` still names the file open as `fd`.
bool StillNames(const stdfs::path& host, int fd, bool followLink) {
    struct stat named, open;
    // Open follows links, so it compares with stat; probes use O_NOFOLLOW, so they compare with
    // lstat.
    const int r = followLink ? stat(host.c_str(), &named) : lstat(host.c_str(), &named);
    return r == 0 && fstat(fd, &open) == 0 && SameInode(named, open);
}

// Opens the host file as `disposition` asks; `existed` tells whether it was there before.
WinError OpenDescriptor(const stdfs::path& host, int mode, DWORD disposition, bool backup,
                        UniqueFd& fd, bool& existed) {
    const bool creates =
        disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    for (int attempt = 0; attempt < kRaceAttempts; ++attempt) {
        // Reset each attempt; only a successful O_EXCL create makes it false.
        existed = true;
        if (creates) {
            // O_EXCL tells atomically whether this call created the file.
            const int created =
                open(host.c_str(), mode | kCommonOpenFlags | O_CREAT | O_EXCL, 0666);
            if (created >= 0) {
                existed = false;
                fd.reset(created);
                return ERROR_SUCCESS;
            }
            // EEXIST for OPEN_ALWAYS or CREATE_ALWAYS falls through to a plain open; for
            // CREATE_NEW it becomes ERROR_FILE_EXISTS.
            if (errno != EEXIST || disposition == CREATE_NEW) return PathError(errno, host);
        }
        // No O_TRUNC: CREATE_ALWAYS truncates later, after the sharing check, so a refused open
        // leaves the content.
        int opened = open(host.c_str(), mode | kCommonOpenFlags);
        if (opened < 0 && errno == EISDIR && backup)
            opened = open(host.c_str(), O_RDONLY | O_DIRECTORY | kCommonOpenFlags);
        if (opened >= 0) {
            fd.reset(opened);
            return ERROR_SUCCESS;
        }
        // A file deleted between the two opens is created again.
        if (errno != ENOENT || !creates) return PathError(errno, host);
    }
    // Every attempt lost the file between the two opens.
    return ERROR_SHARING_VIOLATION;
}

// A descriptor of an existing file opened only to look at its share locks. Symbolic links and
// what is not a regular file or folder carry no share state; neither does a file the layer
// cannot open (no handle can hold it either), so those get no descriptor.
UniqueFd OpenProbe(const stdfs::path& host, const struct stat& st) {
    // With no descriptor, callers skip both the gate and the delete-sharing test.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return UniqueFd();
    return UniqueFd(open(host.c_str(), O_RDONLY | O_NOFOLLOW | kCommonOpenFlags));
}

// Enters the gates of up to two files in inode order, so that two movers never wait for each
// other; a second descriptor of the first file's inode needs no gate of its own.
WinError EnterGates(int first, int second, share::Gate& firstGate, share::Gate& secondGate) {
    // With neither descriptor no gate is entered; with one, only that file's gate.
    if (second < 0) return first < 0 ? ERROR_SUCCESS : firstGate.Enter(first);
    if (first < 0) return secondGate.Enter(second);
    struct stat a, b;
    if (fstat(first, &a) != 0 || fstat(second, &b) != 0) return ErrorFromErrno(errno);
    if (SameInode(a, b)) return firstGate.Enter(first);
    // Example: moving inode 5 over 9 and 9 over 5 at once both enter 5 first, then 9.
    const bool firstGoesFirst = std::pair(a.st_dev, a.st_ino) < std::pair(b.st_dev, b.st_ino);
    share::Gate& early = firstGoesFirst ? firstGate : secondGate;
    share::Gate& late = firstGoesFirst ? secondGate : firstGate;
    if (const WinError e = early.Enter(firstGoesFirst ? first : second)) return e;
    return late.Enter(firstGoesFirst ? second : first);
}

WinError DeleteDenied(int fd, bool& denied) {
    denied = false;
    // A file without a probe never refuses deletion.
    return fd < 0 ? ERROR_SUCCESS : share::IsDenied(fd, share::kDelete, denied);
}

time::FILETIME FileTimeOf(const struct statx_timestamp& t) {
    return time::FileTimeFromUnix(t.tv_sec, t.tv_nsec);
}

// Host file systems without a birth time report the last write as the creation.
time::FILETIME CreationTimeOf(const struct statx& st) {
    return FileTimeOf((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime);
}

// Callers pass "" with AT_EMPTY_PATH to read the descriptor itself.
WinError Statx(int dirFd, const char* path, int flags, struct statx& st) {
    if (statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

WinError Fail(WinError error) {
    SetLastError(error);
    return error;
}

// Copies the permission bits and last-write time; UTIME_OMIT leaves the last access as it is.
WinError CopyModeAndLastWrite(int source, int target) {
    struct stat st;
    if (fstat(source, &st) != 0) return ErrorFromErrno(errno);
    if (fchmod(target, st.st_mode & 07777) != 0) return ErrorFromErrno(errno);
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (futimens(target, times) != 0) return ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

// kRetry means a gate was entered on a file the path no longer names; kCrossDevice lets the caller
// fall back to copy and delete.
enum class MoveStep { kDone, kRetry, kCrossDevice };

// One try of a rename under the gates of source and target.
MoveStep RenameOnce(const stdfs::path& source, const stdfs::path& target, DWORD flags,
                    struct stat& sourceStat, WinError& result) {
    const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    // lstat, so a symbolic link is moved itself, not its target.
    if (lstat(source.c_str(), &sourceStat) != 0) {
        result = PathError(errno, source);
        return MoveStep::kDone;
    }
    struct stat targetStat;
    const bool targetExists = lstat(target.c_str(), &targetStat) == 0;
    // Without replace, an existing target fails before any gate is entered.
    if (targetExists && !replace) {
        result = ERROR_ALREADY_EXISTS;
        return MoveStep::kDone;
    }
    // A folder as source or target cannot replace or be replaced.
    if (targetExists && (S_ISDIR(targetStat.st_mode) || S_ISDIR(sourceStat.st_mode))) {
        result = ERROR_ACCESS_DENIED;
        return MoveStep::kDone;
    }
    const UniqueFd sourceFd = OpenProbe(source, sourceStat);
    const UniqueFd targetFd = targetExists ? OpenProbe(target, targetStat) : UniqueFd();
    share::Gate sourceGate, targetGate;
    if ((result = EnterGates(sourceFd.get(), targetFd.get(), sourceGate, targetGate)))
        return MoveStep::kDone;
    if ((sourceFd.get() >= 0 && !StillNames(source, sourceFd.get(), false)) ||
        (targetFd.get() >= 0 && !StillNames(target, targetFd.get(), false)))
        return MoveStep::kRetry;

    bool denied = false;
    // Holders of the source that do not share delete give a sharing violation, while those of the
    // target give ERROR_ACCESS_DENIED.
    if ((result = DeleteDenied(sourceFd.get(), denied))) return MoveStep::kDone;
    if (denied) {
        result = ERROR_SHARING_VIOLATION;
        return MoveStep::kDone;
    }
    if ((result = DeleteDenied(targetFd.get(), denied))) return MoveStep::kDone;
    if (denied) {
        result = ERROR_ACCESS_DENIED;
        return MoveStep::kDone;
    }

    // RENAME_NOREPLACE keeps a target created after the lstat above from being overwritten.
    int r = replace
                ? rename(source.c_str(), target.c_str())
                : renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // A file system without no-replace renames: the target was absent under the gates.
    if (r != 0 && errno == EINVAL && !replace) r = rename(source.c_str(), target.c_str());
    if (r == 0) {
        result = ERROR_SUCCESS;
        return MoveStep::kDone;
    }
    const int err = errno;
    // Across devices rename cannot move the file.
    if (err == EXDEV) return MoveStep::kCrossDevice;
    switch (err) {
        case EEXIST:
            result = ERROR_ALREADY_EXISTS;
            break;
        case ENOTEMPTY:
        case EISDIR:
            result = ERROR_ACCESS_DENIED;
            break;
        default:
            // Either the source went away meanwhile or the target's folder is missing.
            result = PathError(err, lstat(source.c_str(), &sourceStat) != 0 ? source : target);
    }
    return MoveStep::kDone;
}

}  // namespace

File::File(File&& other) noexcept
    : fd_(std::move(other.fd_)),
      access_(std::exchange(other.access_, 0)),
      directory_(std::exchange(other.directory_, false)),
      securityKey_(std::exchange(other.securityKey_, {})) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // Releases this handle's descriptor and share locks before taking over `other`'s.
        Close();
        fd_ = std::move(other.fd_);
        access_ = std::exchange(other.access_, 0);
        directory_ = std::exchange(other.directory_, false);
        securityKey_ = std::exchange(other.securityKey_, {});
    }
    return *this;
}

void File::Close() {
    fd_.reset(-1);  // the share locks go with the descriptor
    access_ = 0;
    directory_ = false;
    securityKey_.clear();
}

WinError File::Open(std::u16string_view path, DWORD desiredAccess, DWORD shareMode,
                    DWORD creationDisposition, DWORD flagsAndAttributes) {
    // Closed first, so a failed Open leaves the File closed even if it was open before.
    Close();
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING)
        return Fail(ERROR_INVALID_PARAMETER);
    const DWORD access = MapGenericFileRights(desiredAccess);
    // The mapped access counts, so GENERIC_WRITE is enough.
    if (creationDisposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA))
        return Fail(ERROR_INVALID_PARAMETER);
    // A volume device maps as its root, while the DACL check below takes the original path, which
    // Canonicalize accepts too.
    const auto host = paths::ToHost(OpenablePath(path));
    if (!host) return Fail(ERROR_PATH_NOT_FOUND);
    PathSecurity security;
    // Checked before the host is touched, so a denied open creates nothing.
    if (const WinError e = CheckFileAccess(path, access, security)) return Fail(e);

    const bool backup =
        (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || IsVolumeDevicePath(path);
    const bool truncates =
        creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING;
    // Share locks are read locks, which only a readable descriptor can take.
    int mode = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) || truncates ? O_RDWR : O_RDONLY;
    // Append without write data: each write goes to the end, e.g. FILE_APPEND_DATA alone gives
    // O_RDWR | O_APPEND.
    if ((access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA)) mode |= O_APPEND;
    // Truncating an existing file writes it, so its sharing is checked as a writer's.
    const share::Claim claim =
        share::ClaimOf(truncates ? access | FILE_WRITE_DATA : access, shareMode);

    for (int attempt = 0; attempt < kRaceAttempts; ++attempt) {
        UniqueFd fd;
        bool existed = false;
        if (const WinError e =
                OpenDescriptor(*host, mode, creationDisposition, backup, fd, existed))
            return Fail(e);
        struct stat st;
        if (fstat(fd.get(), &st) != 0) return Fail(ErrorFromErrno(errno));
        if (S_ISDIR(st.st_mode) && (!backup || truncates)) return Fail(ERROR_ACCESS_DENIED);
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return Fail(ERROR_NOT_SUPPORTED);
        // Reads and writes block normally from here on.
        fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

        // A claim that does not participate skips the gate, the conflict test and the locks.
        if (claim.Participates()) {
            share::Gate gate;
            if (const WinError e = gate.Enter(fd.get())) return Fail(e);
            // A delete or rename between the open and the gate: the handle must hold the file
            // that the path names now.
            if (!StillNames(*host, fd.get(), true)) continue;
            bool conflict = false;
            if (const WinError e = share::FindConflict(fd.get(), claim, conflict)) return Fail(e);
            if (conflict) return Fail(ERROR_SHARING_VIOLATION);
            // The locks live with the descriptor until Close.
            if (const WinError e = share::Take(fd.get(), claim)) return Fail(e);
        }
        // Truncated only after the sharing checks, so a conflicting open never empties the file.
        if (truncates && existed && ftruncate(fd.get(), 0) != 0) return Fail(ErrorFromErrno(errno));

        // A DACL left by a file that went behind the layer's back is not the new file's.
        if (!existed && security.hasOwn) ForgetFileSecurity(security.key);
        fd_ = std::move(fd);
        access_ = access;
        directory_ = S_ISDIR(st.st_mode);
        securityKey_ = std::move(security.key);
        const bool reportsExisting =
            creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
        // Like Windows, CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file but leave
        // ERROR_ALREADY_EXISTS as the last error.
        SetLastError(existed && reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return ERROR_SUCCESS;
    }
    return Fail(ERROR_SHARING_VIOLATION);
}

WinError File::Read(void* buffer, DWORD size, DWORD& bytesRead) {
    bytesRead = 0;
    if (fd_.get() < 0) return Fail(ERROR_INVALID_HANDLE);
    if (directory_) return Fail(ERROR_INVALID_FUNCTION);
    if (!(access_ & FILE_READ_DATA)) return Fail(ERROR_ACCESS_DENIED);
    auto* out = static_cast<char*>(buffer);
    // Loops until `size` or end of file, so a short count means end of file; EINTR retries. On
    // error the count so far stays in bytesRead.
    while (bytesRead < size) {
        const ssize_t n = read(fd_.get(), out + bytesRead, size - bytesRead);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(ErrorFromErrno(errno));
        if (n == 0) break;
        bytesRead += static_cast<DWORD>(n);
    }
    return ERROR_SUCCESS;
}

WinError File::Write(const void* data, DWORD size, DWORD& bytesWritten) {
    bytesWritten = 0;
    if (fd_.get() < 0) return Fail(ERROR_INVALID_HANDLE);
    if (directory_) return Fail(ERROR_INVALID_FUNCTION);
    if (!(access_ & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return Fail(ERROR_ACCESS_DENIED);
    const auto* in = static_cast<const char*>(data);
    // Loops until all is written, retrying EINTR; on error bytesWritten holds what got out.
    while (bytesWritten < size) {
        const ssize_t n = write(fd_.get(), in + bytesWritten, size - bytesWritten);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(ErrorFromErrno(errno));
        bytesWritten += static_cast<DWORD>(n);
    }
    return ERROR_SUCCESS;
}

WinError File::GetFileTime(time::FILETIME* creation, time::FILETIME* lastAccess,
                           time::FILETIME* lastWrite) const {
    if (fd_.get() < 0) return Fail(ERROR_INVALID_HANDLE);
    // FILE_GENERIC_READ includes FILE_READ_ATTRIBUTES.
    if (!(access_ & FILE_READ_ATTRIBUTES)) return Fail(ERROR_ACCESS_DENIED);
    struct statx st;
    if (const WinError e = Statx(fd_.get(), "", AT_EMPTY_PATH, st)) return Fail(e);
    if (creation) *creation = CreationTimeOf(st);
    if (lastAccess) *lastAccess = FileTimeOf(st.stx_atime);
    if (lastWrite) *lastWrite = FileTimeOf(st.stx_mtime);
    return ERROR_SUCCESS;
}

WinError File::GetFileSizeEx(std::int64_t& size) const {
    if (fd_.get() < 0) return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (fstat(fd_.get(), &st) != 0) return Fail(ErrorFromErrno(errno));
    // Folders report size 0, as on Windows.
    size = directory_ ? 0 : st.st_size;
    return ERROR_SUCCESS;
}

// No handle and no DACL check; links are followed. Example size 0x140000000 gives nFileSizeHigh 1
// and nFileSizeLow 0x40000000.
WinError GetFileAttributesEx(std::u16string_view path, WIN32_FILE_ATTRIBUTE_DATA& data) {
    const auto host = paths::ToHost(path);
    if (!host) return ERROR_PATH_NOT_FOUND;
    struct statx st;
    if (statx(AT_FDCWD, host->c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return PathError(errno, *host);
    const bool directory = S_ISDIR(st.stx_mode);
    data.dwFileAttributes = directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // Read-only only when nobody has a write bit.
    if (!(st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        data.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    data.ftCreationTime = CreationTimeOf(st);
    data.ftLastAccessTime = FileTimeOf(st.stx_atime);
    data.ftLastWriteTime = FileTimeOf(st.stx_mtime);
    const std::uint64_t size = directory ? 0 : st.stx_size;
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
}

bool FileExists(std::u16string_view path) {
    const auto host = paths::ToHost(path);
    std::error_code ec;
    // Any host error counts as absent.
    return host && stdfs::exists(*host, ec);
}

bool DirectoryExists(std::u16string_view path) {
    const auto host = paths::ToHost(path);
    std::error_code ec;
    return host && stdfs::is_directory(*host, ec);
}

WinError CreateDirectory(std::u16string_view path) {
    const auto host = paths::ToHost(path);
    if (!host) return ERROR_PATH_NOT_FOUND;
    // Only the volume's DACL is checked, not the parent folder's.
    if (const WinError e = CheckVolumeAccess(path, FILE_ADD_SUBDIRECTORY)) return e;
    bool made = false;
    const std::error_code ec = hostfs::MakeFolder(*host, hostfs::kSharedFolderMode, made);
    if (made) return ERROR_SUCCESS;
    // No error but nothing made: the path was already there.
    if (!ec) return ERROR_ALREADY_EXISTS;
    return ec.value() == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(ec.value());
}

WinError CreateDirectories(std::u16string_view path) {
    const auto host = paths::ToHost(path);
    if (!host) return ERROR_PATH_NOT_FOUND;
    // Only the volume's DACL is checked; ENOTDIR from MakeFolders is reported as an existing name.
    if (const WinError e = CheckVolumeAccess(path, FILE_ADD_SUBDIRECTORY)) return e;
    const std::error_code ec = hostfs::MakeFolders(*host, hostfs::kSharedFolderMode);
    if (ec.value() == ENOTDIR) return ERROR_ALREADY_EXISTS;
    return ec ? ErrorFromErrno(ec.value()) : ERROR_SUCCESS;
}

std::FILE* OpenStdio(std::u16string_view path, const char* mode, WinError* error) {
    const auto host = paths::ToHost(path);
    if (!host) {
        if (error) *error = ERROR_PATH_NOT_FOUND;
        errno = ENOENT;
        return nullptr;
    }
    const std::string_view modeText(mode);
    // Any of 'w', 'a' or '+' asks for write rights too. No share locks are taken; errno is set for
    // C-style callers.
    const bool writes = modeText.find_first_of("wa+") != std::string_view::npos;
    PathSecurity security;
    if (const WinError e = CheckFileAccess(
            path, writes ? FILE_GENERIC_READ | FILE_GENERIC_WRITE : FILE_GENERIC_READ, security)) {
        if (error) *error = e;
        errno = EACCES;
        return nullptr;
    }
    std::FILE* file = std::fopen(host->c_str(), mode);
    if (!file && error) *error = ErrorFromErrno(errno);
    return file;
}

WinError CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists) {
    File source;
    // The source shares reading only, so another writer's handle stops the copy.
    if (const WinError e = source.Open(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING))
        return e;
    File target;
    if (const WinError e =
            target.Open(to, GENERIC_WRITE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS))
        return e;

    WinError error = ERROR_SUCCESS;
    std::vector<char> buffer(1 << 16);
    // `read` starts at 1 to enter the loop; since Read fills the whole buffer except at end of
    // file, 0 ends it.
    for (DWORD read = 1; read > 0 && !error;) {
        DWORD written = 0;
        error = source.Read(buffer.data(), static_cast<DWORD>(buffer.size()), read);
        if (!error) error = target.Write(buffer.data(), read, written);
    }
    if (!error) error = CopyModeAndLastWrite(source.fd_.get(), target.fd_.get());
    if (error) {
        // A partial copy is no copy.
        target.Close();
        DeleteFile(to);
    }
    return error;
}

WinError DeleteFile(std::u16string_view path) {
    const auto host = paths::ToHost(path);
    if (!host) return ERROR_PATH_NOT_FOUND;
    for (int attempt = 0; attempt < kRaceAttempts; ++attempt) {
        struct stat st;
        // lstat, so a link is deleted itself; folders are refused below.
        if (lstat(host->c_str(), &st) != 0) return PathError(errno, *host);
        if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
        PathSecurity security;
        if (const WinError e = CheckFileAccess(path, DELETE, security)) return e;
        const UniqueFd probe = OpenProbe(*host, st);
        share::Gate gate;
        if (probe.get() >= 0) {
            if (const WinError e = gate.Enter(probe.get())) return e;
            if (!StillNames(*host, probe.get(), false)) continue;
        }
        bool denied = false;
        if (const WinError e = DeleteDenied(probe.get(), denied)) return e;
        if (denied) return ERROR_SHARING_VIOLATION;
        // Unlinked with the gate held, so that no handle is opened on it in between.
        if (unlink(host->c_str()) != 0) return PathError(errno, *host);
        // The DACLs of the path and everything below it go.
        if (security.hasOwn) ForgetFileSecurity(security.key);
        return ERROR_SUCCESS;
    }
    return ERROR_SHARING_VIOLATION;
}

WinError MoveFileEx(std::u16string_view from, std::u16string_view to, DWORD flags) {
    // Flags other than these two are refused.
    if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        return ERROR_INVALID_PARAMETER;
    const auto source = paths::ToHost(from);
    const auto target = paths::ToHost(to);
    if (!source || !target) return ERROR_PATH_NOT_FOUND;
    PathSecurity sourceSecurity;
    // Checked once, before the retries: DELETE on the source, and FILE_ADD_FILE on the target's
    // volume only.
    if (const WinError e = CheckFileAccess(from, DELETE, sourceSecurity)) return e;
    if (const WinError e = CheckVolumeAccess(to, FILE_ADD_FILE)) return e;
    for (int attempt = 0; attempt < kRaceAttempts; ++attempt) {
        struct stat sourceStat;
        WinError result = ERROR_SUCCESS;
        switch (RenameOnce(*source, *target, flags, sourceStat, result)) {
            case MoveStep::kDone:
                // The target's key is taken after the rename, and the source's DACLs move under
                // it.
                if (result == ERROR_SUCCESS) MoveFileSecurity(sourceSecurity.key, SecurityKey(to));
                return result;
            case MoveStep::kRetry:
                continue;
            case MoveStep::kCrossDevice:
                break;
        }
        // Folders cannot take the copy fallback.
        if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(sourceStat.st_mode))
            return ERROR_NOT_SAME_DEVICE;
        // Copy and delete reopen through File::Open, so sharing and DACLs apply again.
        // MoveFileSecurity is not called here, and a failed source delete removes the copy.
        if (const WinError e = CopyFile(from, to, !(flags & MOVEFILE_REPLACE_EXISTING))) return e;
        if (const WinError e = DeleteFile(from)) {
            DeleteFile(to);
            return e;
        }
        return ERROR_SUCCESS;
    }
    return ERROR_SHARING_VIOLATION;
}

WinError MoveFile(std::u16string_view from, std::u16string_view to) {
    // Copying across devices is allowed; an existing target is not replaced.
    return MoveFileEx(from, to, MOVEFILE_COPY_ALLOWED);
}

}  // namespace plat::fs
