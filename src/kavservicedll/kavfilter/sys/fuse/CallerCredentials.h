// New objects are made as the program that asked for them would have made them in the backing
// folder: as its user and group, with its supplementary groups (which may be what lets it write
// in a folder at all) and under its umask, so that modes, owners and group access come out the
// same. The daemon itself runs as root with a umask of its own; none of that may show.
#pragma once

#include <sys/types.h>

#include <vector>

#include "kavservicedll/kavfilter/sys/fuse/VolumeState.h"

namespace kavflt::passthrough {

// Takes on the caller's credentials and umask for the lifetime of the object, on the calling
// thread only (setfsuid, setfsgid, the raw setgroups call and a file-system context of the
// thread's own), and gives the thread back its own at the end, before its next request.
class ActingAsCaller {
public:
    explicit ActingAsCaller(fuse_req_t req);
    ~ActingAsCaller();
    ActingAsCaller(const ActingAsCaller&) = delete;
    ActingAsCaller& operator=(const ActingAsCaller&) = delete;

    // 0, or the errno of taking on the caller's supplementary groups: the request must then
    // fail, as it would otherwise run with the daemon's groups.
    int error() const { return error_; }

private:
    int error_ = 0;
    int previousUser_ = 0;
    int previousGroup_ = 0;
    mode_t previousUmask_ = 0;
    std::vector<gid_t> previousGroups_;
    bool umaskSet_ = false;
    bool groupsSet_ = false;
};

}  // namespace kavflt::passthrough
