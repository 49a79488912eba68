// What the service said about each volume, by name: a volume mounted later, or again, takes
// its action and device id from here at once.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {

struct VolumeSetting {
    std::u16string volumeName;  // at most kMaxVolumeNameChars characters
    std::u16string deviceId;
    KavAction action = 0;
};

inline constexpr std::size_t kMaxVolumeNameChars = 255;
// Far more volumes than a workstation mounts; the list lives as long as the driver, so a client
// naming volumes that never come must not grow it without end.
inline constexpr std::size_t kMaxVolumeSettings = 256;

class VolumeSettings {
public:
    // Inserts or updates the entry of `volumeName` (compared without regard to case); false,
    // with the list unchanged, when a new entry would exceed kMaxVolumeSettings.
    bool Store(std::u16string_view volumeName, std::u16string_view deviceId, KavAction action);
    std::optional<VolumeSetting> Find(std::u16string_view volumeName) const;
    std::vector<VolumeSetting> All() const;

private:
    mutable std::mutex mutex_;
    std::vector<VolumeSetting> entries_;
};

}  // namespace kavflt
