#include "kavservicedll/kavfilter/sys/fuse/CallerCredentials.h"

#include <errno.h>
#include <grp.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kavflt::passthrough {
namespace {

// The C library's setgroups changes every thread of the process; the system call changes only
// the calling one.
int SetThreadGroups(const std::vector<gid_t>& groups) {
    return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

// The supplementary groups of the calling thread.
std::vector<gid_t> ThreadGroups() {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    return groups;
}

// The caller's supplementary groups, read from /proc by libfuse; none when they cannot be read,
// so that the daemon's own never stand in for them.
const std::vector<gid_t>& CallerGroups(fuse_req_t req) {
    thread_local std::vector<gid_t> groups(32);
    groups.resize(groups.capacity());
    int count = fuse_req_getgroups(req, static_cast<int>(groups.size()), groups.data());
    if (count > static_cast<int>(groups.size())) {
        groups.resize(static_cast<std::size_t>(count));
        count = fuse_req_getgroups(req, static_cast<int>(groups.size()), groups.data());
    }
    if (count < 0) {
        std::fprintf(stderr, "kavflt: cannot read the groups of thread %d: %s\n",
                     fuse_req_ctx(req)->pid, std::strerror(-count));
        count = 0;
    }
    groups.resize(static_cast<std::size_t>(std::min<int>(count, static_cast<int>(groups.size()))));
    return groups;
}

// A umask of this thread's own: the umask belongs to the file-system context, which threads
// share until one takes a copy. False when the thread cannot have one (it then leaves the
// process's umask alone).
bool HasOwnFileSystemContext() {
    thread_local const bool own = [] {
        if (::unshare(CLONE_FS) == 0) return true;
        std::fprintf(stderr, "kavflt: a serving thread cannot take a umask of its own: %s\n",
                     std::strerror(errno));
        return false;
    }();
    return own;
}

}  // namespace

ActingAsCaller::ActingAsCaller(fuse_req_t req) {
    const fuse_ctx* context = fuse_req_ctx(req);
    // Root keeps its capabilities as the file-system user, so its groups decide nothing.
    if (context->uid != 0) {
        previousGroups_ = ThreadGroups();
        if (SetThreadGroups(CallerGroups(req)) == 0) {
            groupsSet_ = true;
        } else {
            error_ = errno;
            std::fprintf(stderr, "kavflt: cannot act with the groups of thread %d: %s\n",
                         context->pid, std::strerror(error_));
        }
    }
    previousGroup_ = setfsgid(context->gid);
    previousUser_ = setfsuid(context->uid);
    // The kernel passes the caller's umask with every create, and leaves applying it to the file
    // system where it may (FUSE_CAP_DONT_MASK): the backing folder applies it as it does for the
    // program itself, and a mode the kernel has masked with it already stays as it is. Never
    // the daemon's umask on top.
    umaskSet_ = HasOwnFileSystemContext();
    if (umaskSet_) previousUmask_ = ::umask(context->umask);
}

ActingAsCaller::~ActingAsCaller() {
    if (umaskSet_) ::umask(previousUmask_);
    setfsuid(previousUser_);
    setfsgid(previousGroup_);
    if (groupsSet_) SetThreadGroups(previousGroups_);
}

}  // namespace kavflt::passthrough
