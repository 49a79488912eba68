// Operations on names and attributes: lookups, new names, deletes, renames, attribute changes.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "kavservicedll/kavfilter/sys/fuse/CallerCredentials.h"
#include "kavservicedll/kavfilter/sys/fuse/PassthroughHandlers.h"
#include "kavservicedll/kavfilter/sys/fuse/PassthroughSupport.h"

namespace kavflt::passthrough {

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    ReplyEntry(req, InodeOf(req, parent), name);
}

// A forget gets no answer from the file system, hence fuse_reply_none; the count may cover several
// lookups at once.
void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    StateOf(req).inodes->Forget(ino, count);
    fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i)
        StateOf(req).inodes->Forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void GetAttributes(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st;
    // With an empty name and AT_EMPTY_PATH the O_PATH descriptor's object itself is examined;
    // AT_SYMLINK_NOFOLLOW keeps a symlink's own attributes.
    if (fstatat(InodeOf(req, ino).fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    fuse_reply_attr(req, &st, kCacheSeconds);
}

namespace {

// Applies the changes of a setattr; 0 or the errno of the first that failed.
int ApplyAttributes(const Inode& inode, const struct stat& attr, int valid, const OpenFile* file) {
    // The changes run in a fixed order, mode, owner, size, times, each through the open file when
    // there is one; a failure stops the rest but keeps what was already changed.
    const ProcPath path(inode.fd);
    if (valid & FUSE_SET_ATTR_MODE) {
        if ((file ? fchmod(file->fd, attr.st_mode) : chmod(path.text, attr.st_mode)) != 0) {
            return errno;
        }
    }
    if (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        // -1 leaves an id as it is, so a change of only the group passes uid -1.
        const uid_t user = (valid & FUSE_SET_ATTR_UID) ? attr.st_uid : static_cast<uid_t>(-1);
        const gid_t group = (valid & FUSE_SET_ATTR_GID) ? attr.st_gid : static_cast<gid_t>(-1);
        if (fchownat(inode.fd, "", user, group, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
            return errno;
        }
    }
    if (valid & FUSE_SET_ATTR_SIZE) {
        if ((file ? ftruncate(file->fd, attr.st_size) : truncate(path.text, attr.st_size)) != 0) {
            return errno;
        }
    }
    if (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
        // Both times start as UTIME_OMIT, so a time not asked for stays; the _NOW bits ask for the
        // current time instead of a given one.
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = times[0];
        if (valid & FUSE_SET_ATTR_ATIME_NOW) {
            times[0].tv_nsec = UTIME_NOW;
        } else if (valid & FUSE_SET_ATTR_ATIME) {
            times[0] = attr.st_atim;
        }
        if (valid & FUSE_SET_ATTR_MTIME_NOW) {
            times[1].tv_nsec = UTIME_NOW;
        } else if (valid & FUSE_SET_ATTR_MTIME) {
            times[1] = attr.st_mtim;
        }
        if ((file ? futimens(file->fd, times) : utimensat(AT_FDCWD, path.text, times, 0)) != 0) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

void SetAttributes(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid,
                   fuse_file_info* fi) {
    VolumeState& state = StateOf(req);
    const Inode& inode = InodeOf(req, ino);
    const OpenFile* file = fi ? &FileOf(fi) : nullptr;
    // Only these bits make the filter be asked; a setattr with none of them goes straight to
    // ApplyAttributes.
    constexpr int kChanges = FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID |
                             FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME;
    // A change made through an open file (ftruncate) is asked for as its opener.
    if (valid & kChanges) {
        const Caller caller = file ? file->caller : CallerOf(req);
        const int refusal =
            AdmitTransient(state, IntentOfAttributeChange((valid & FUSE_SET_ATTR_SIZE) != 0),
                           NameOf(state, inode), caller);
        if (refusal != 0) {
            fuse_reply_err(req, refusal);
            return;
        }
    }
    const int error = ApplyAttributes(inode, *attr, valid, file);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    // The reply carries attributes read back from the backing object after the change.
    GetAttributes(req, ino, fi);
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
    char target[PATH_MAX + 1];
    // The buffer is one byte larger than PATH_MAX: a target that fills it whole may have been cut,
    // so it is refused rather than returned short.
    const ssize_t length = readlinkat(InodeOf(req, ino).fd, "", target, sizeof target);
    if (length < 0) {
        fuse_reply_err(req, errno);
    } else if (static_cast<size_t>(length) == sizeof target) {
        fuse_reply_err(req, ENAMETOOLONG);
    } else {
        target[length] = '\0';
        fuse_reply_readlink(req, target);
    }
}

namespace {

// mknod, mkdir and symlink: asks, makes the object as the caller, and replies with its entry.
template <typename MakeObject>
void MakeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, const CreateIntent& intent,
               MakeObject make) {
    // The filter is asked about the new name before anything is made; the object is then made
    // while acting as the caller, and ReplyEntry answers with its entry.
    VolumeState& state = StateOf(req);
    const Inode& directory = InodeOf(req, parent);
    const int refusal =
        AdmitTransient(state, intent, NameOf(state, directory, name), CallerOf(req));
    if (refusal != 0) {
        fuse_reply_err(req, refusal);
        return;
    }
    int error = 0;
    {
        ActingAsCaller acting(req);
        error = acting.error();
        if (error == 0 && make(directory.fd) != 0) error = errno;
    }
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    ReplyEntry(req, directory, name);
}

}  // namespace

void MakeNode(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    MakeEntry(req, parent, name, IntentOfMakeNode(),
              [&](int dirFd) { return mknodat(dirFd, name, mode, rdev); });
}

void MakeDirectory(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    MakeEntry(req, parent, name, IntentOfMakeDirectory(),
              [&](int dirFd) { return mkdirat(dirFd, name, mode); });
}

void MakeSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    MakeEntry(req, parent, name, IntentOfMakeNode(),
              [&](int dirFd) { return symlinkat(link, dirFd, name); });
}

void MakeLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
    // The new name links to the object behind the inode's descriptor through its proc path;
    // AT_SYMLINK_FOLLOW makes linkat follow that path to the object. Only the new name is put to
    // the filter.
    const ProcPath source(InodeOf(req, ino).fd);
    MakeEntry(req, newParent, newName, IntentOfMakeNode(), [&](int dirFd) {
        return linkat(AT_FDCWD, source.text, dirFd, newName, AT_SYMLINK_FOLLOW);
    });
}

namespace {

// unlink and rmdir: the delete is announced to the filter by the name it has now.
void Remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    // Two questions come before the delete: the open for DELETE, then the Delete set-information
    // with the target's attributes; either refusal leaves the name in place.
    VolumeState& state = StateOf(req);
    const Inode& folder = InodeOf(req, parent);
    const Caller caller = CallerOf(req);
    std::u16string fileName = NameOf(state, folder, name);
    const int refusal = AdmitTransient(state, IntentOfDelete(directory), fileName, caller);
    if (refusal != 0) {
        fuse_reply_err(req, refusal);
        return;
    }
    struct stat target;
    // A name that is gone by now fails here with the errno of fstatat, after the admission.
    if (fstatat(folder.fd, name, &target, AT_SYMLINK_NOFOLLOW) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    AttributesLowerFile lower(target);
    const NTSTATUS status = state.filter->SetInformation(
        SetInformationRequest{SetInformationKind::Delete, std::move(fileName), caller}, lower);
    if (!NtSuccess(status)) {
        fuse_reply_err(req, Refusal(status));
        return;
    }
    // AT_REMOVEDIR makes this an rmdir; the errno of the removal goes back as it is.
    const int result = unlinkat(folder.fd, name, directory ? AT_REMOVEDIR : 0);
    fuse_reply_err(req, result == 0 ? 0 : errno);
}

}  // namespace

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Remove(req, parent, name, false);
}

void RemoveDirectory(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Remove(req, parent, name, true);
}

// A rename deletes the source name, and the target name when it replaces an existing object;
// an exchange renames both.
void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
            const char* newName, unsigned int flags) {
    // Only RENAME_NOREPLACE and RENAME_EXCHANGE are passed on; any other flag is refused with
    // EINVAL before the filter is asked.
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    VolumeState& state = StateOf(req);
    const Inode& from = InodeOf(req, parent);
    const Inode& to = InodeOf(req, newParent);
    struct stat source;
    // The source must exist below; its errno is returned before the filter is asked.
    if (fstatat(from.fd, name, &source, AT_SYMLINK_NOFOLLOW) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    const Caller caller = CallerOf(req);
    std::u16string sourceName = NameOf(state, from, name);
    // The delete intent is typed by what the source is, so a directory is asked for as a
    // directory.
    int refusal =
        AdmitTransient(state, IntentOfDelete(S_ISDIR(source.st_mode)), sourceName, caller);
    struct stat target;
    const bool targetExists = fstatat(to.fd, newName, &target, AT_SYMLINK_NOFOLLOW) == 0;
    std::u16string targetName;
    // With RENAME_NOREPLACE an existing target is not asked about, since renameat2 then fails with
    // EEXIST and replaces nothing.
    if (refusal == 0 && targetExists && !(flags & RENAME_NOREPLACE)) {
        targetName = NameOf(state, to, newName);
        refusal =
            AdmitTransient(state, IntentOfDelete(S_ISDIR(target.st_mode)), targetName, caller);
    }
    // Example: moving a to b where b is a file and flags are 0: DELETE for a, DELETE for b, then
    // one Rename of a; an exchange adds a Rename of b.
    if (refusal == 0) {
        AttributesLowerFile lower(source);
        const NTSTATUS status = state.filter->SetInformation(
            SetInformationRequest{SetInformationKind::Rename, std::move(sourceName), caller},
            lower);
        if (!NtSuccess(status)) refusal = Refusal(status);
    }
    if (refusal == 0 && (flags & RENAME_EXCHANGE) && targetExists) {
        AttributesLowerFile lower(target);
        const NTSTATUS status = state.filter->SetInformation(
            SetInformationRequest{SetInformationKind::Rename, std::move(targetName), caller},
            lower);
        if (!NtSuccess(status)) refusal = Refusal(status);
    }
    if (refusal != 0) {
        fuse_reply_err(req, refusal);
        return;
    }
    // Without flags the plain renameat is used; a failure below returns its errno after the filter
    // has already agreed.
    const int result = flags != 0 ? renameat2(from.fd, name, to.fd, newName, flags)
                                  : renameat(from.fd, name, to.fd, newName);
    fuse_reply_err(req, result == 0 ? 0 : errno);
}

void StatFs(fuse_req_t req, fuse_ino_t) {
    struct statvfs info;
    // The statistics are those of the file system holding the backing folder, whatever inode is
    // asked about.
    if (fstatvfs(StateOf(req).inodes->Root().fd, &info) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    fuse_reply_statfs(req, &info);
}

}  // namespace kavflt::passthrough
