// Operations on open files and directories: open, create, read, write, release, listing.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kavservicedll/kavfilter/sys/fuse/CallerCredentials.h"
#include "kavservicedll/kavfilter/sys/fuse/PassthroughHandlers.h"
#include "kavservicedll/kavfilter/sys/fuse/PassthroughSupport.h"

namespace kavflt::passthrough {

namespace {

// The end of an open file: the filter's cleanup while the file is still open below.
void CloseFile(VolumeState& state, OpenFile* file) {
    {
        // The key leaves the set first, so CloseAllOpen, which loops until the set is empty, never
        // meets this file again.
        std::lock_guard lock(state.openMutex);
        state.openFiles.erase(KeyOf(file));
    }
    // The filter's cleanup gets the backing descriptor while it is still open, so it can still
    // reach the contents; only then is the descriptor closed and the OpenFile freed.
    DescriptorLowerFile lower(file->fd);
    state.filter->Cleanup(KeyOf(file), lower);
    close(file->fd);
    delete file;
}

}  // namespace

// The filter is asked first; a refusal ends the open before anything below is touched, and a
// backing open that fails after admission returns its real errno without an Opened call.
void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    VolumeState& state = StateOf(req);
    const Inode& inode = InodeOf(req, ino);
    auto file = std::make_unique<OpenFile>();
    file->caller = CallerOf(req);
    const CreateRequest request =
        MakeRequest(file.get(), NameOf(state, inode), IntentOfOpen(fi->flags, false), file->caller);
    const CreateAdmission admission = state.filter->AdmitCreate(request);
    if (!NtSuccess(admission.status)) {
        fuse_reply_err(req, Refusal(admission.status));
        return;
    }
    // The backing object is reopened with the program's flags through the path ProcPath builds
    // from the inode's O_PATH descriptor, so it is found under whatever name it has now.
    file->fd = open(ProcPath(inode.fd).text, BackingFlags(fi->flags) & ~O_NOFOLLOW);
    if (file->fd < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    // Only an admission that asks for tracking gets Opened; Cleanup comes from CloseFile either
    // way.
    if (admission.track) state.filter->Opened(request);
    OpenFile* opened = file.release();
    // The handle the kernel keeps is the OpenFile's key; the set records it so that CloseAllOpen
    // can still close it after serving ends.
    fi->fh = KeyOf(opened);
    {
        std::lock_guard lock(state.openMutex);
        state.openFiles.insert(fi->fh);
    }
    if (fuse_reply_open(req, fi) != 0) CloseFile(state, opened);  // interrupted: no release comes
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    VolumeState& state = StateOf(req);
    const Inode& directory = InodeOf(req, parent);
    auto file = std::make_unique<OpenFile>();
    file->caller = CallerOf(req);
    const CreateRequest request = MakeRequest(file.get(), NameOf(state, directory, name),
                                              IntentOfOpen(fi->flags, true), file->caller);
    const CreateAdmission admission = state.filter->AdmitCreate(request);
    if (!NtSuccess(admission.status)) {
        fuse_reply_err(req, Refusal(admission.status));
        return;
    }
    // Made with O_EXCL first, so that a create that fails after the file was made knows to take
    // it away again. Without O_EXCL from the program the name may exist below all the same (made
    // since the kernel looked it up), and is then opened as it is.
    bool made = true;
    int error = 0;
    {
        // The backing file is made while ActingAsCaller is in effect; when that fails, its error
        // is returned and nothing is made.
        ActingAsCaller acting(req);
        error = acting.error();
        if (error == 0) {
            const int flags = BackingFlags(fi->flags) | O_CREAT;
            file->fd = openat(directory.fd, name, flags | O_EXCL, mode);
            // Example: the program opened without O_EXCL and another process made the name in
            // between; the first openat fails with EEXIST, the second opens the existing file, and
            // made stays false, so a later failure unlinks nothing.
            if (file->fd < 0 && errno == EEXIST && !(fi->flags & O_EXCL)) {
                made = false;
                file->fd = openat(directory.fd, name, flags, mode);
            }
            if (file->fd < 0) error = errno;
        }
    }
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_entry_param entry{};
    // The entry's attributes come from the new descriptor before RememberEntry records the name.
    error = fstat(file->fd, &entry.attr) == 0 ? 0 : errno;
    if (error == 0) error = RememberEntry(state, directory, name, entry);
    if (error != 0) {
        close(file->fd);
        if (made) unlinkat(directory.fd, name, 0);
        fuse_reply_err(req, error);
        return;
    }
    if (admission.track) state.filter->Opened(request);
    OpenFile* opened = file.release();
    fi->fh = KeyOf(opened);
    {
        std::lock_guard lock(state.openMutex);
        state.openFiles.insert(fi->fh);
    }
    // When the reply cannot be delivered the kernel never learns of the handle or the entry: the
    // file is closed with its cleanup and the one lookup the entry carried is given back.
    if (fuse_reply_create(req, &entry, fi) != 0) {
        CloseFile(state, opened);
        state.inodes->Forget(entry.ino, 1);
    }
}

// The filter is only told of the read; the bytes go from the backing descriptor at offset straight
// into the reply, never passing through the filter.
void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    const OpenFile& file = FileOf(fi);
    StateOf(req).filter->Read(KeyOf(&file));
    fuse_bufvec data{};
    data.count = 1;
    data.buf[0].size = size;
    data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    data.buf[0].fd = file.fd;
    data.buf[0].pos = offset;
    fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
}

// The filter sees the bytes of every write before they reach the file. They arrive in memory;
// should they come in pieces or through a pipe, they are gathered in a buffer each serving
// thread keeps.
void WriteBuffer(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t offset, fuse_file_info* fi) {
    const OpenFile& file = FileOf(fi);
    size_t size = fuse_buf_size(in);
    const std::uint8_t* data;
    if (in->count == 1 && !(in->buf[0].flags & FUSE_BUF_IS_FD)) {
        data = static_cast<const std::uint8_t*>(in->buf[0].mem);
    } else {
        // Grows to the largest write seen on this thread and is never shrunk; being per thread, it
        // needs no lock.
        thread_local std::vector<std::uint8_t> gathered;
        if (gathered.size() < size) gathered.resize(size);
        fuse_bufvec memory{};
        memory.count = 1;
        memory.buf[0].size = size;
        memory.buf[0].mem = gathered.data();
        // fuse_buf_copy gives a negative errno on failure, or the number of bytes copied, which
        // becomes the size the filter sees and the file gets.
        const ssize_t copied = fuse_buf_copy(&memory, in, fuse_buf_copy_flags{});
        if (copied < 0) {
            fuse_reply_err(req, static_cast<int>(-copied));
            return;
        }
        size = static_cast<size_t>(copied);
        data = gathered.data();
    }
    const NTSTATUS status = StateOf(req).filter->Write(KeyOf(&file), file.caller, data, size,
                                                       static_cast<std::uint64_t>(offset));
    if (!NtSuccess(status)) {
        fuse_reply_err(req, Refusal(status));
        return;
    }
    size_t written = 0;
    // pwrite may write less than asked; the loop writes the rest at the advanced offset and
    // retries on EINTR. Example: 8192 bytes, 4096 written, then ENOSPC: the reply is 4096; an
    // errno goes back only when nothing was written.
    while (written < size) {
        const ssize_t result =
            pwrite(file.fd, data + written, size - written, offset + static_cast<off_t>(written));
        if (result < 0 && errno == EINTR) continue;
        if (result < 0) {
            if (written == 0) {
                fuse_reply_err(req, errno);
                return;
            }
            break;
        }
        if (result == 0) break;
        written += static_cast<size_t>(result);
    }
    fuse_reply_write(req, written);
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    CloseFile(StateOf(req), &FileOf(fi));
    fuse_reply_err(req, 0);
}

void Fsync(fuse_req_t req, fuse_ino_t, int dataOnly, fuse_file_info* fi) {
    const int fd = FileOf(fi).fd;
    const int result = dataOnly ? fdatasync(fd) : fsync(fd);
    fuse_reply_err(req, result == 0 ? 0 : errno);
}

namespace {

void CloseDirectory(VolumeState& state, OpenDirectory* directory) {
    {
        std::lock_guard lock(state.openMutex);
        state.openDirectories.erase(KeyOf(directory));
    }
    closedir(directory->stream);
    delete directory;
}

}  // namespace

// Directories are asked about but not tracked: the filter gets no Opened or Cleanup for them.
void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    VolumeState& state = StateOf(req);
    const Inode& inode = InodeOf(req, ino);
    auto directory = std::make_unique<OpenDirectory>();
    const CreateRequest request =
        MakeRequest(directory.get(), NameOf(state, inode), IntentOfOpenDirectory(), CallerOf(req));
    const CreateAdmission admission = state.filter->AdmitCreate(request);
    if (!NtSuccess(admission.status)) {
        fuse_reply_err(req, Refusal(admission.status));
        return;
    }
    // An O_PATH descriptor cannot be listed, so the directory is opened afresh through it as
    // readable.
    UniqueFd fd(openat(inode.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || (directory->stream = fdopendir(fd.get())) == nullptr) {
        fuse_reply_err(req, errno);
        return;
    }
    // fdopendir succeeded and the stream owns the descriptor now; on failure UniqueFd closes it.
    fd.release();
    OpenDirectory* opened = directory.release();
    fi->fh = KeyOf(opened);
    {
        std::lock_guard lock(state.openMutex);
        state.openDirectories.insert(fi->fh);
    }
    if (fuse_reply_open(req, fi) != 0) CloseDirectory(state, opened);
}

namespace {

bool IsDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

namespace {

// Fills a readdir or readdirplus reply from the directory's stream. An entry read but not fitting
// in the last reply stays pending and goes first next time; each entry's offset is its d_off, so
// continuing where the kernel stopped needs no seek.
void ReadDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi,
                   bool plus) {
    VolumeState& state = StateOf(req);
    const Inode& inode = InodeOf(req, ino);
    OpenDirectory& directory = DirectoryOf(fi);
    thread_local std::vector<char> reply;
    if (reply.size() < size) reply.resize(size);
    // The kernel asked for a position other than where the stream stands: move there with seekdir
    // and drop the pending entry, which belonged to the old position.
    if (offset != directory.offset) {
        seekdir(directory.stream, offset);
        directory.pending = nullptr;
        directory.offset = offset;
    }
    size_t used = 0;
    int error = 0;
    for (;;) {
        if (directory.pending == nullptr) {
            // errno is cleared so that a null from readdir tells the end (errno still 0) from an
            // error.
            errno = 0;
            directory.pending = readdir(directory.stream);
            if (directory.pending == nullptr) {
                error = errno;
                break;
            }
        }
        const dirent* item = directory.pending;
        const off_t next = item->d_off;
        size_t itemSize;
        if (plus) {
            fuse_entry_param entry{};
            // The . and .. entries are not looked up, so they add no lookup count; their
            // attributes are only the inode number and type.
            const bool counted = !IsDotOrDotDot(item->d_name);
            if (counted && LookupEntry(state, inode, item->d_name, entry) != 0) {
                // Gone since it was listed: leave it out.
                directory.pending = nullptr;
                directory.offset = next;
                continue;
            }
            if (!counted) {
                entry.attr.st_ino = item->d_ino;
                // d_type holds the S_IF type bits shifted down by 12; e.g. DT_DIR 4 shifted up
                // gives 0040000, S_IFDIR.
                entry.attr.st_mode = static_cast<mode_t>(item->d_type) << 12;
            }
            itemSize = fuse_add_direntry_plus(req, reply.data() + used, size - used, item->d_name,
                                              &entry, next);
            // The add functions return the size needed even when it does not fit; the entry then
            // stays pending, and the lookup LookupEntry counted is given back because the kernel
            // will not see it.
            if (itemSize > size - used) {
                if (counted) state.inodes->Forget(entry.ino, 1);
                break;
            }
        } else {
            struct stat attr {};
            attr.st_ino = item->d_ino;
            attr.st_mode = static_cast<mode_t>(item->d_type) << 12;
            itemSize =
                fuse_add_direntry(req, reply.data() + used, size - used, item->d_name, &attr, next);
            if (itemSize > size - used) break;
        }
        used += itemSize;
        directory.pending = nullptr;
        directory.offset = next;
    }
    // An error is reported only when nothing was gathered; otherwise the gathered entries go out,
    // and a reply of 0 bytes with no error tells the kernel the listing has ended.
    if (error != 0 && used == 0) {
        fuse_reply_err(req, error);
    } else {
        fuse_reply_buf(req, reply.data(), used);
    }
}

}  // namespace

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    ReadDirectory(req, ino, size, offset, fi, false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    ReadDirectory(req, ino, size, offset, fi, true);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    CloseDirectory(StateOf(req), &DirectoryOf(fi));
    fuse_reply_err(req, 0);
}

void FsyncDir(fuse_req_t req, fuse_ino_t, int dataOnly, fuse_file_info* fi) {
    const int fd = dirfd(DirectoryOf(fi).stream);
    const int result = dataOnly ? fdatasync(fd) : fsync(fd);
    fuse_reply_err(req, result == 0 ? 0 : errno);
}

void CloseAllOpen(VolumeState& state) {
    // The serving threads have ended: nothing else uses the sets now.
    while (!state.openFiles.empty()) {
        CloseFile(state, reinterpret_cast<OpenFile*>(*state.openFiles.begin()));
    }
    while (!state.openDirectories.empty()) {
        CloseDirectory(state, reinterpret_cast<OpenDirectory*>(*state.openDirectories.begin()));
    }
}

}  // namespace kavflt::passthrough
