/*
 * Adapts the driver's host calls to the workstation model. Volumes are looked up by name in the
 * model's volume table. Attaching a filter becomes a FUSE mount through the shared VolumeMounts.
 * Users come from CallerIdentity, and the clock from the platform time layer. Remembered state
 * goes to the kavflt/state file, and reports go to stderr.
 */
#include "kavservicedll/kavfilter/sys/daemon/ModelDriverHost.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kavservicedll/kavfilter/sys/VolumeFilter.h"
#include "kavservicedll/kavfilter/sys/daemon/RememberedStateFile.h"
#include "platform/time.h"

namespace kavflt {

NTSTATUS ModelDriverHost::OpenVolume(const std::u16string& name, VolumeIdentity& volume) {
    ModelVolume found;
    const NTSTATUS status = FindModelVolume(name, found);
    // `volume` is left untouched on failure, so a missing volume or one without a medium gives the
    // driver no identity.
    if (NtSuccess(status)) volume = std::move(found.identity);
    return status;
}

NTSTATUS ModelDriverHost::AttachFilter(const VolumeIdentity& volume,
                                       const std::shared_ptr<VolumeFilter>& filter) {
    // Found again by its key: the volume may have changed since the driver opened it.
    ModelVolume current;
    // FindModelVolume reports STATUS_NO_MEDIA_IN_DEVICE for a drive whose medium has gone, and
    // that status reaches the driver unchanged.
    if (const NTSTATUS status = FindModelVolume(volume.volumeName, current); !NtSuccess(status))
        return status;
    return mounts_.Attach(current, filter);
}

void ModelDriverHost::Remember(const RememberedState& state) {
    if (!RememberedStateFile::OfModel().Save(state))
        std::fprintf(stderr, "kavflt: cannot keep the driver's state: %s\n", std::strerror(errno));
}

void ModelDriverHost::Report(const std::string& line) {
    std::fprintf(stderr, "kavflt: %s\n", line.c_str());
}

bool ModelDriverHost::LookupUser(std::uint64_t logonId, UserInformation& user) {
    return callers_.LookupUser(logonId, user);
}

std::uint64_t ModelDriverHost::LocalFileTime() {
    plat::time::SYSTEMTIME local;
    plat::time::GetLocalTime(local);
    plat::time::FILETIME time;
    // A local time that cannot be converted yields 0 rather than a partial value.
    if (!plat::time::SystemTimeToFileTime(local, time)) return 0;
    return plat::time::ToUint64(time);
}

}  // namespace kavflt
