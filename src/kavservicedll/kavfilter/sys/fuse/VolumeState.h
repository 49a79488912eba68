// What the FUSE operations of one volume share: the backing folder, its inodes and the filter.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

// The libfuse interface this volume is written against.
#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include "kavservicedll/kavfilter/sys/FileRequests.h"
#include "kavservicedll/kavfilter/sys/fuse/InodeTable.h"

namespace kavflt {

struct VolumeState {
    std::string backingRoot;  // canonical, no trailing slash ("" for "/")
    std::shared_ptr<FileRequestFilter> filter;
    std::function<Caller(std::uint32_t pid, std::uint32_t uid)> resolveCaller;
    std::unique_ptr<InodeTable> inodes;

    // The files and directories open now (their keys). When the connection ends before the
    // kernel released them, they are closed at unmount.
    std::mutex openMutex;
    std::unordered_set<std::uint64_t> openFiles;
    std::unordered_set<std::uint64_t> openDirectories;
};

// The low-level operations of a passthrough volume; their user data is its VolumeState.
const fuse_lowlevel_ops& PassthroughOperations();
// Closes what is still open once no request can come any more; the filter gets the cleanup of
// each file as if it had been closed.
void CloseLeftOpen(VolumeState& state);

}  // namespace kavflt
