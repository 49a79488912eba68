#include "kavservicedll/kavfilter/sys/fuse/PassthroughSupport.h"

#include <errno.h>
#include <fcntl.h>

#include "kavservicedll/kavfilter/sys/fuse/ThreadGroup.h"
#include "kavservicedll/kavfilter/sys/fuse/VolumeNames.h"

namespace kavflt::passthrough {

Caller CallerOf(fuse_req_t req) {
    const fuse_ctx* context = fuse_req_ctx(req);
    const VolumeState& state = StateOf(req);
    // The request names the calling thread; trust and the service processes go by process.
    const auto threadId = static_cast<std::uint32_t>(context->pid);
    std::uint32_t processId = 0;
    if (!ThreadGroupOf(threadId, processId)) {
        // Gone already, or /proc out of reach: the thread's own id is at least its process's
        // when the process has one thread.
        std::fprintf(stderr, "kavflt: cannot tell the process of thread %u\n", threadId);
        processId = threadId;
    }
    if (state.resolveCaller) return state.resolveCaller(processId, context->uid);
    return Caller{processId, context->uid, 0};
}

std::u16string NameOf(const VolumeState& state, const Inode& inode, const char* child) {
    return VolumeNameOf(state.backingRoot, inode.fd, child);
}

int Refusal(NTSTATUS status) {
    const int error = ErrnoOfStatus(status);
    return error != 0 ? error : EACCES;
}

int AdmitTransient(const VolumeState& state, const CreateIntent& intent, std::u16string name,
                   const Caller& caller) {
    CreateRequest request;
    request.fileKey = KeyOf(&request);
    request.name = std::move(name);
    request.desiredAccess = intent.desiredAccess;
    request.disposition = intent.disposition;
    request.options = intent.options;
    request.caller = caller;
    const CreateAdmission admission = state.filter->AdmitCreate(request);
    return NtSuccess(admission.status) ? 0 : Refusal(admission.status);
}

CreateRequest MakeRequest(const void* openObject, std::u16string name, const CreateIntent& intent,
                          const Caller& caller) {
    CreateRequest request;
    request.fileKey = KeyOf(openObject);
    request.name = std::move(name);
    request.desiredAccess = intent.desiredAccess;
    request.disposition = intent.disposition;
    request.options = intent.options;
    request.caller = caller;
    return request;
}

int BackingFlags(int flags) {
    return (flags & ~(O_NOCTTY | O_DIRECT)) | O_CLOEXEC;
}

int LookupEntry(VolumeState& state, const Inode& parent, const char* name,
                fuse_entry_param& entry) {
    entry = fuse_entry_param{};
    if (fstatat(parent.fd, name, &entry.attr, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return RememberEntry(state, parent, name, entry);
}

// A name the kernel looks up again (its entry timed out, or a listing shows it) is found without
// a new descriptor: the table holds one already, and a volume out of descriptors stays usable.
int RememberEntry(VolumeState& state, const Inode& parent, const char* name,
                  fuse_entry_param& entry) {
    const Inode* inode = state.inodes->RememberKnown(entry.attr);
    if (inode == nullptr) {
        const int fd = openat(parent.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        // The name may have been replaced since its attributes were read.
        if (fstatat(fd, "", &entry.attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            close(fd);
            return error;
        }
        inode = &state.inodes->Remember(fd, entry.attr);
    }
    entry.ino = state.inodes->IdOf(*inode);
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    return 0;
}

void ReplyEntry(fuse_req_t req, const Inode& parent, const char* name) {
    fuse_entry_param entry;
    const int error = LookupEntry(StateOf(req), parent, name, entry);
    if (error != 0) {
        fuse_reply_err(req, error);
    } else if (fuse_reply_entry(req, &entry) != 0) {
        StateOf(req).inodes->Forget(entry.ino, 1);  // the kernel never got it
    }
}

}  // namespace kavflt::passthrough
