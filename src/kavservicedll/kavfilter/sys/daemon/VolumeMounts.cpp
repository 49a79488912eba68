/*
 * Keeps one FUSE mount per filtered volume, keyed by volume name, under kavflt/volumes, and moves
 * each drive letter between the volume's backing folder and its mount. Attach mounts a volume and
 * points its letter at the mount. Detach and DetachAll unmount, and DetachAll first returns
 * letters that still lead into a mount. ReconcileLetters repoints every letter after the model's
 * volumes change. A mutex guards the mount map for every call except CleanStaleMounts, which
 * touches only folders left by an earlier process.
 */
#include "kavservicedll/kavfilter/sys/daemon/VolumeMounts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "kavservicedll/kavfilter/sys/daemon/OwnFolder.h"
#include "kavservicedll/kavfilter/sys/fuse/FuseVolume.h"
#include "platform/model/drive_links.h"
#include "platform/model/model.h"
#include "platform/text.h"

namespace kavflt {

namespace fs = std::filesystem;

namespace {

fs::path VolumesFolder() {
    return plat::model::Subfolder("kavflt") / "volumes";
}

// The letter link's target for a mount, relative like every other letter link.
fs::path LinkToMount(const fs::path& mountPoint) {
    // Only the mount point's folder name is kept, so the link stays relative like the model's
    // other letter links.
    return fs::path("..") / "kavflt" / "volumes" / mountPoint.filename();
}

// Where the letter of a volume waits for its mount: a path that never exists.
fs::path LinkToAttachPoint(const fs::path& mountPoint) {
    return fs::path("..") / "kavflt" / "attaching" / mountPoint.filename();
}

bool InsideKavflt(const fs::path& target) {
    const fs::path folder = plat::model::Subfolder("kavflt").lexically_normal();
    // The target must start with every component of kavflt's folder. An empty target runs out
    // first and so counts as outside.
    const auto [end, ignored] =
        std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
    return end == folder.end();
}

}  // namespace

VolumeMounts::VolumeMounts(CallerResolver resolveCaller)
    : resolveCaller_(std::move(resolveCaller)) {}

VolumeMounts::~VolumeMounts() {
    DetachAll();
}

NTSTATUS VolumeMounts::Attach(const ModelVolume& volume,
                              const std::shared_ptr<FileRequestFilter>& filter) {
    // These checks read only `volume`, so they run before the lock is taken.
    if (volume.letter == 0 || volume.mountPoint.empty()) return STATUS_INVALID_PARAMETER;
    if (!volume.HasMedium()) return STATUS_NO_MEDIA_IN_DEVICE;
    std::lock_guard lock(mutex_);
    // A volume already mounted reports success and is left as it is, so repeated attaches of the
    // same volume are harmless.
    if (mounts_.count(volume.identity.volumeName)) return STATUS_SUCCESS;

    std::error_code ec;
    if (!MakeOwnFolder(VolumesFolder()) || !MakeOwnFolder(volume.mountPoint)) {
        std::fprintf(stderr, "kavflt: cannot make the mount point %s: %s\n",
                     volume.mountPoint.c_str(), std::strerror(errno));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FuseVolumeOptions options;
    options.backing = volume.backingFolder;
    options.mountPoint = volume.mountPoint;
    options.filter = filter;
    options.resolveCaller = resolveCaller_;
    std::string error;
    std::unique_ptr<FuseVolume> fuse = FuseVolume::Mount(std::move(options), error);
    if (!fuse) {
        std::fprintf(stderr, "kavflt: %s\n", error.c_str());
        // The mount point is removed so a failed mount leaves no empty folder behind for
        // CleanStaleMounts to find later.
        fs::remove(volume.mountPoint, ec);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (plat::model::PointDriveLetter(volume.letter, LinkToMount(volume.mountPoint)))
        std::fprintf(stderr, "kavflt: cannot point %c: at %s\n", volume.letter,
                     volume.mountPoint.c_str());
    // Subtracting 'a' and adding 'A' turns the stored lower-case letter back to upper case for the
    // log, so 'e' prints as "E:".
    std::fprintf(stderr, "kavflt: filtering %c: (%s)\n", volume.letter - 'a' + 'A',
                 plat::text::ToUtf8(volume.identity.volumeName).c_str());
    mounts_.emplace(volume.identity.volumeName, Mount{volume, std::move(fuse)});
    return STATUS_SUCCESS;
}

void VolumeMounts::Unmount(Mount& mount) {
    // The FUSE mount is released before its folder is removed, because the folder cannot be
    // removed while something is still mounted on it.
    mount.fuse.reset();
    std::error_code ec;
    fs::remove(mount.volume.mountPoint, ec);
    std::fprintf(stderr, "kavflt: no longer filtering %s\n",
                 plat::text::ToUtf8(mount.volume.identity.volumeName).c_str());
}

void VolumeMounts::Detach(const std::u16string& volumeName) {
    std::lock_guard lock(mutex_);
    const auto it = mounts_.find(volumeName);
    if (it == mounts_.end()) return;
    Unmount(it->second);
    mounts_.erase(it);
}

void VolumeMounts::DetachAll() {
    std::vector<ModelVolume> present;
    // The model is read before the lock is taken, so the map is held only while the letters and
    // the mounts change.
    ReadModelVolumes(present);
    std::lock_guard lock(mutex_);
    for (auto& [name, mount] : mounts_) {
        // The letter goes back to the folder before the mount goes away, so that the drive
        // never leads to an empty mount point.
        for (const ModelVolume& volume : present) {
            if (volume.identity.volumeName != name || volume.letter == 0) continue;
            // The letter is repointed only while it still leads at this mount, so a letter the
            // model has moved elsewhere keeps its target.
            if (plat::model::DriveLetterTarget(volume.letter) ==
                volume.mountPoint.lexically_normal())
                plat::model::PointDriveLetter(volume.letter, volume.backingLink);
        }
        Unmount(mount);
    }
    mounts_.clear();
}

bool VolumeMounts::Mounted(const std::u16string& volumeName) const {
    std::lock_guard lock(mutex_);
    return mounts_.count(volumeName) != 0;
}

std::vector<std::u16string> VolumeMounts::MountedVolumes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> names;
    for (const auto& [name, mount] : mounts_) names.push_back(name);
    return names;
}

void VolumeMounts::ReconcileLetters(const std::vector<ModelVolume>& volumes,
                                    const std::set<std::u16string>& waiting) {
    std::lock_guard lock(mutex_);
    for (const ModelVolume& volume : volumes) {
        if (volume.letter == 0) continue;
        const auto mounted = mounts_.find(volume.identity.volumeName);
        if (mounted != mounts_.end()) {
            // The stored letter follows the model, so a later DetachAll looks at the letter the
            // volume has now.
            mounted->second.volume.letter = volume.letter;
            plat::model::PointDriveLetter(volume.letter, LinkToMount(volume.mountPoint));
        } else if (waiting.count(volume.identity.volumeName)) {
            // A volume waiting to be attached gets a target under kavflt/attaching that never
            // exists, so the drive shows nothing until its mount is ready.
            plat::model::PointDriveLetter(volume.letter, LinkToAttachPoint(volume.mountPoint));
        } else if (InsideKavflt(plat::model::DriveLetterTarget(volume.letter))) {
            plat::model::PointDriveLetter(volume.letter, volume.backingLink);
        }
    }
}

void VolumeMounts::CleanStaleMounts() {
    std::vector<fs::path> left;
    std::error_code ec;
    // The entries are collected first, so the removals below cannot disturb the directory listing.
    // A missing volumes folder leaves the list empty.
    for (fs::directory_iterator it(VolumesFolder(), ec), end; !ec && it != end; it.increment(ec))
        left.push_back(it->path());
    for (const fs::path& mountPoint : left) {
        if (!CleanStaleMount(mountPoint)) {
            std::fprintf(stderr, "kavflt: cannot unmount the stale mount %s\n", mountPoint.c_str());
            // A mount that cannot be cleaned keeps its folder, and only the failure is logged.
            continue;
        }
        std::fprintf(stderr, "kavflt: removed the stale mount point %s\n", mountPoint.c_str());
        fs::remove(mountPoint, ec);
    }
}

}  // namespace kavflt
