// What the passthrough operations share: the objects behind the kernel's file handles, the
// caller and name of a request, and the questions every operation puts to the filter.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "kavservicedll/kavfilter/sys/fuse/OpenTranslation.h"
#include "kavservicedll/kavfilter/sys/fuse/VolumeState.h"
#include "platform/unique_fd.h"

namespace kavflt::passthrough {

// How long the kernel may trust names and attributes it was given. The backing folder is only
// changed through the mount while it is mounted, so a short time only bounds surprises.
inline constexpr double kCacheSeconds = 1.0;
inline constexpr unsigned kMaxWrite = 1u << 20;

struct OpenFile {
    int fd = -1;
    Caller caller;  // who opened it: the writes and the cleanup are theirs
};

struct OpenDirectory {
    DIR* stream = nullptr;
    off_t offset = 0;
    dirent* pending = nullptr;  // read from the stream but not yet given to the kernel
};

using plat::UniqueFd;

// Answers the filter's questions about a file from a descriptor of it.
class DescriptorLowerFile final : public LowerFile {
public:
    explicit DescriptorLowerFile(int fd) : fd_(fd) {}
    bool QueryStandardInformation(FileStandardInformation& info) override {
        struct stat st;
        if (fstat(fd_, &st) != 0) return false;
        info.endOfFile = static_cast<std::uint64_t>(st.st_size);
        info.directory = S_ISDIR(st.st_mode);
        return true;
    }

private:
    int fd_;
};

// Answers the filter's questions about a file from its attributes, read just before: a rename
// or delete needs no descriptor of the file, so it works while the volume is out of them.
class AttributesLowerFile final : public LowerFile {
public:
    explicit AttributesLowerFile(const struct stat& st) : st_(st) {}
    bool QueryStandardInformation(FileStandardInformation& info) override {
        info.endOfFile = static_cast<std::uint64_t>(st_.st_size);
        info.directory = S_ISDIR(st_.st_mode);
        return true;
    }

private:
    struct stat st_;
};

inline VolumeState& StateOf(fuse_req_t req) {
    return *static_cast<VolumeState*>(fuse_req_userdata(req));
}
inline Inode& InodeOf(fuse_req_t req, fuse_ino_t ino) {
    return StateOf(req).inodes->Get(ino);
}
inline OpenFile& FileOf(const fuse_file_info* fi) {
    return *reinterpret_cast<OpenFile*>(fi->fh);
}
inline OpenDirectory& DirectoryOf(const fuse_file_info* fi) {
    return *reinterpret_cast<OpenDirectory*>(fi->fh);
}
inline std::uint64_t KeyOf(const void* openObject) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(openObject));
}

// The path through which a descriptor's object can be opened again.
struct ProcPath {
    explicit ProcPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
    char text[32];
};

// Who sent the request, as the volume's owner resolves it.
Caller CallerOf(fuse_req_t req);

// The filter's name of `inode`, or of `child` in it.
std::u16string NameOf(const VolumeState& state, const Inode& inode, const char* child = "");

// The errno of a refusal; EACCES when the status has no closer one.
int Refusal(NTSTATUS status);

// Asks the filter about an operation that leaves no open file behind (a delete, a rename, an
// attribute change, a new name): 0 to go on, else the errno to fail with.
int AdmitTransient(const VolumeState& state, const CreateIntent& intent, std::u16string name,
                   const Caller& caller);

// The create request of an open whose file handle will be `openObject`.
CreateRequest MakeRequest(const void* openObject, std::u16string name, const CreateIntent& intent,
                          const Caller& caller);

// The flags the backing file is opened with. O_DIRECT would impose its alignment on the
// kernel's own buffers.
int BackingFlags(int flags);

// Looks `name` up in `parent` and counts the lookup the reply gives the kernel.
int LookupEntry(VolumeState& state, const Inode& parent, const char* name, fuse_entry_param& entry);
// The same for `name` whose attributes are already in `entry.attr`.
int RememberEntry(VolumeState& state, const Inode& parent, const char* name,
                  fuse_entry_param& entry);

// Answers a request that made `name` with its entry (or the errno of looking it up).
void ReplyEntry(fuse_req_t req, const Inode& parent, const char* name);

}  // namespace kavflt::passthrough
