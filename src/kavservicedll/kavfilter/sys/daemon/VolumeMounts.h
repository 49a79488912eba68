// The FUSE mounts of the filtered volumes and the drive letters that lead to them. A volume is
// mounted at kavflt/volumes/<GUID> over its backing folder and its letter points at the mount
// while it is filtered; without the mount the letter leads back to the backing folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kavservicedll/kavfilter/sys/FileRequests.h"
#include "kavservicedll/kavfilter/sys/daemon/ModelVolumes.h"

namespace kavflt {

class FuseVolume;

using CallerResolver = std::function<Caller(std::uint32_t pid, std::uint32_t uid)>;

class VolumeMounts {
public:
    explicit VolumeMounts(CallerResolver resolveCaller);
    ~VolumeMounts();  // unmounts what is still mounted, as DetachAll does
    VolumeMounts(const VolumeMounts&) = delete;
    VolumeMounts& operator=(const VolumeMounts&) = delete;

    // Mounts `filter` over the volume and points its letter at the mount; success at once when
    // the volume is mounted already. STATUS_INVALID_PARAMETER for a volume without a drive
    // letter (nothing on this host reaches its files but through a letter),
    // STATUS_NO_MEDIA_IN_DEVICE without a medium, STATUS_INSUFFICIENT_RESOURCES when the mount
    // fails.
    NTSTATUS Attach(const ModelVolume& volume, const std::shared_ptr<FileRequestFilter>& filter);
    // Unmounts the volume (detached when files are open on it: they fail from then on) and
    // removes its mount point. Its letter is left to the model's letter upkeep.
    void Detach(const std::u16string& volumeName);
    // Unmounts every volume and points the letters of those still present back at their
    // backing folders.
    void DetachAll();

    bool Mounted(const std::u16string& volumeName) const;
    std::vector<std::u16string> MountedVolumes() const;

    // Brings the letters in line with the mounts: the letter of a mounted volume leads to its
    // mount, the letter of a volume in `waiting` (one to be filtered that could not be mounted
    // yet) to its attach point, where nothing can be opened, and a letter left anywhere else in
    // kavflt/ (a volume this driver does not filter, a killed driver's mount) back to the
    // volume's backing folder. `volumes` is the model's current table.
    void ReconcileLetters(const std::vector<ModelVolume>& volumes,
                          const std::set<std::u16string>& waiting);

    // Removes the mount points under kavflt/volumes that a killed driver left, unmounting what
    // is still mounted there. Called before anything is mounted.
    static void CleanStaleMounts();

private:
    struct Mount {
        ModelVolume volume;
        std::unique_ptr<FuseVolume> fuse;
    };
    void Unmount(Mount& mount);

    const CallerResolver resolveCaller_;
    mutable std::mutex mutex_;
    std::map<std::u16string, Mount> mounts_;  // by volume name
};

}  // namespace kavflt
