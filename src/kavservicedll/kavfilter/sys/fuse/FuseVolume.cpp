#include "kavservicedll/kavfilter/sys/fuse/FuseVolume.h"

#include "kavservicedll/kavfilter/sys/fuse/MountTable.h"
#include "kavservicedll/kavfilter/sys/fuse/VolumeState.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kavflt {
namespace {

constexpr char kConnectionsFolder[] = "/sys/fs/fuse/connections";

// The kernel names a FUSE connection by its superblock's device number in the kernel's own
// encoding (major in the bits above 20).
std::uint64_t ConnectionOf(dev_t device) {
    return (static_cast<std::uint64_t>(major(device)) << 20) | minor(device);
}

// Ends a connection that open files keep alive after the mount was detached, so that its
// serving threads can stop. The control file system is mounted when the host has not.
void AbortConnection(std::uint64_t connection) {
    char abortPath[96];
    std::snprintf(abortPath, sizeof abortPath, "%s/%llu/abort", kConnectionsFolder,
                  static_cast<unsigned long long>(connection));
    if (access(abortPath, F_OK) != 0) {
        mount("fusectl", kConnectionsFolder, "fusectl", 0, nullptr);
    }
    const int fd = open(abortPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t ignored = write(fd, "1", 1);
    (void)ignored;
    close(fd);
}

bool IsFuseType(const std::string& type) {
    return type == "fuse" || type.rfind("fuse.", 0) == 0;
}

// An absolute path to the mount point that does not touch the mount point itself (a dead
// mount answers every access with ENOTCONN).
std::filesystem::path MountPath(const std::filesystem::path& mountPoint) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(mountPoint, error);
    if (error) return mountPoint.lexically_normal();
    std::filesystem::path normal = absolute.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    const std::filesystem::path parent =
        std::filesystem::weakly_canonical(normal.parent_path(), error);
    return error ? normal : parent / normal.filename();
}

}  // namespace

std::unique_ptr<FuseVolume> FuseVolume::Mount(FuseVolumeOptions options, std::string& error) {
    if (!options.filter) {
        error = "no file request filter for the volume";
        return nullptr;
    }
    std::error_code pathError;
    const std::filesystem::path backing = std::filesystem::canonical(options.backing, pathError);
    if (pathError) {
        error = "cannot open the backing folder " + options.backing.string() + ": " +
                pathError.message();
        return nullptr;
    }
    const int rootFd = open(backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat rootStat;
    if (rootFd < 0 || fstat(rootFd, &rootStat) != 0) {
        error = "cannot open the backing folder " + backing.string() + ": " + std::strerror(errno);
        if (rootFd >= 0) close(rootFd);
        return nullptr;
    }

    std::unique_ptr<FuseVolume> volume(new FuseVolume);
    volume->mountPoint_ = MountPath(options.mountPoint);
    volume->state_ = std::make_unique<VolumeState>();
    VolumeState& state = *volume->state_;
    state.backingRoot = backing == "/" ? std::string() : backing.string();
    state.filter = std::move(options.filter);
    state.resolveCaller = std::move(options.resolveCaller);
    state.inodes = std::make_unique<InodeTable>(rootFd, rootStat);

    // Every user may use the drive; the kernel checks the backing files' permissions.
    std::string mountOptions = "allow_other,default_permissions,fsname=kavflt,subtype=kavflt";
    std::vector<std::string> arguments{"kavflt", "-o", mountOptions};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    fuse_args args{static_cast<int>(argv.size()), argv.data(), 0};
    const fuse_lowlevel_ops& operations = PassthroughOperations();
    volume->session_ = fuse_session_new(&args, &operations, sizeof operations, &state);
    fuse_opt_free_args(&args);
    if (volume->session_ == nullptr) {
        error = "cannot create the FUSE session for " + volume->mountPoint_.string();
        return nullptr;
    }
    if (fuse_session_mount(volume->session_, volume->mountPoint_.c_str()) != 0) {
        error = "cannot mount the volume on " + volume->mountPoint_.string();
        fuse_session_destroy(volume->session_);
        volume->session_ = nullptr;
        return nullptr;
    }
    volume->serving_ = std::thread([raw = volume.get()] { raw->Serve(); });

    struct stat mounted;
    if (stat(volume->mountPoint_.c_str(), &mounted) != 0) {
        error = "the volume mounted on " + volume->mountPoint_.string() +
                " does not answer: " + std::strerror(errno);
        return nullptr;  // the destructor unmounts it
    }
    volume->connection_ = ConnectionOf(mounted.st_dev);
    return volume;
}

void FuseVolume::Serve() {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 1);
    fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
    std::lock_guard lock(servingMutex_);
    served_ = true;
    servingEnded_.notify_all();
}

bool FuseVolume::WaitServingEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(servingMutex_);
    return servingEnded_.wait_for(lock, timeout, [this] { return served_; });
}

FuseVolume::~FuseVolume() {
    if (session_ == nullptr) return;
    fuse_session_exit(session_);
    // Detaches the mount; when nothing is open on it the kernel ends the connection at once,
    // which ends every serving thread's wait for requests.
    fuse_session_unmount(session_);
    if (!WaitServingEnded(std::chrono::seconds(2)) && connection_ != 0) {
        AbortConnection(connection_);
    }
    if (serving_.joinable()) serving_.join();
    fuse_session_destroy(session_);
    CloseLeftOpen(*state_);
}

bool CleanStaleMount(const std::filesystem::path& mountPoint) {
    const std::string path = MountPath(mountPoint).string();
    // Mounts may be stacked; each detach uncovers the one below.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::vector<std::string> types = MountTypesAt(path);
        if (types.empty()) return true;
        if (!IsFuseType(types.back())) return false;
        if (umount2(path.c_str(), MNT_DETACH) != 0) return false;
    }
    return MountTypesAt(path).empty();
}

}  // namespace kavflt
