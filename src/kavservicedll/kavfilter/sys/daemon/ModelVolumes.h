// The workstation model's volumes as the driver sees them: what a storage stack would tell a
// filter about each mounted volume, and where on this host its files live.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kavservicedll/kavfilter/sys/Driver.h"

namespace kavflt {

struct ModelVolume {
    VolumeIdentity identity;
    char letter = 0;                      // lower-case drive letter, 0 when the volume has none
    std::filesystem::path mountPoint;     // where a filter mounts it; empty when it cannot
    std::filesystem::path backingLink;    // target of its letter link when unfiltered (relative)
    std::filesystem::path backingFolder;  // absolute; empty while the drive holds no medium

    bool HasMedium() const { return !backingFolder.empty(); }
};

// Every volume of an enabled device, in the order the model mounted them. False when the
// model cannot be read.
bool ReadModelVolumes(std::vector<ModelVolume>& volumes);

// The volume a control request names: "E:\", "E:", "\\?\Volume{GUID}\" (with or without the
// trailing backslash, also with "\\.\" or "\??\"), or its native device name
// ("\Device\HarddiskVolume5"). STATUS_OBJECT_NAME_NOT_FOUND when the workstation has no such
// volume, STATUS_NO_MEDIA_IN_DEVICE when it is a drive without a medium.
NTSTATUS FindModelVolume(const std::u16string& name, ModelVolume& volume);

}  // namespace kavflt
