// One filtered volume: a FUSE file system mounted over the volume's backing folder that passes
// every operation through to the folder and asks the volume's filter first. Programs see the
// mount as the drive; what the filter refuses fails with EACCES and changes nothing below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kavservicedll/kavfilter/sys/FileRequests.h"

struct fuse_session;

namespace kavflt {

struct VolumeState;

struct FuseVolumeOptions {
    std::filesystem::path backing;     // the volume's backing folder
    std::filesystem::path mountPoint;  // an existing empty directory
    std::shared_ptr<FileRequestFilter> filter;
    // Who a request comes from, given the calling process (the thread group of the calling
    // thread) and user. Called once per open, create, rename, delete or attribute change (never
    // per read or write) on the file system's own threads. When empty, the caller is the
    // process and user id with logon id 0.
    std::function<Caller(std::uint32_t pid, std::uint32_t uid)> resolveCaller;
};

class FuseVolume {
public:
    // Mounts and starts serving on threads of its own. Null with `error` set when the backing
    // folder cannot be opened or the mount fails (a stale mount left at the mount point makes
    // it fail: see CleanStaleMount).
    static std::unique_ptr<FuseVolume> Mount(FuseVolumeOptions options, std::string& error);
    // Unmounts (detached when files are still open there) and joins the serving threads.
    ~FuseVolume();
    FuseVolume(const FuseVolume&) = delete;
    FuseVolume& operator=(const FuseVolume&) = delete;

    const std::filesystem::path& mountPoint() const { return mountPoint_; }

private:
    FuseVolume() = default;
    void Serve();
    bool WaitServingEnded(std::chrono::milliseconds timeout);

    std::filesystem::path mountPoint_;
    std::unique_ptr<VolumeState> state_;
    fuse_session* session_ = nullptr;
    std::uint64_t connection_ = 0;  // the kernel's number of this mount's FUSE connection
    std::thread serving_;
    std::mutex servingMutex_;
    std::condition_variable servingEnded_;
    bool served_ = false;
};

// Unmounts whatever FUSE mount is left at `mountPoint` by a killed process (lazy detach), so
// the next start can mount again; true when nothing is mounted there afterwards.
bool CleanStaleMount(const std::filesystem::path& mountPoint);

}  // namespace kavflt
