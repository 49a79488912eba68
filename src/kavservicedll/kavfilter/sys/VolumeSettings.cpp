/*
 * Keeps the per-volume settings as a case-insensitive list keyed by volume name, under one mutex.
 * Store inserts or updates an entry, while Find and All hand back copies taken under the lock.
 */
#include "kavservicedll/kavfilter/sys/VolumeSettings.h"

#include <algorithm>

#include "platform/text.h"

namespace kavflt {

bool VolumeSettings::Store(std::u16string_view volumeName, std::u16string_view deviceId,
                           KavAction action) {
    // Cut to the stored limit first, so a longer name matches the entry that holds its first 255
    // characters.
    volumeName = volumeName.substr(0, kMaxVolumeNameChars);
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const VolumeSetting& s) {
        return plat::text::EqualsNoCase(s.volumeName, volumeName);
    });
    if (found == entries_.end()) {
        // The cap stops only new names: an existing entry is still updated when the list is full.
        if (entries_.size() >= kMaxVolumeSettings) return false;
        entries_.push_back({std::u16string(volumeName), std::u16string(deviceId), action});
        return true;
    }
    found->deviceId = deviceId;
    found->action = action;
    return true;
}

std::vector<VolumeSetting> VolumeSettings::All() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::optional<VolumeSetting> VolumeSettings::Find(std::u16string_view volumeName) const {
    std::lock_guard lock(mutex_);
    for (const VolumeSetting& setting : entries_) {
        if (plat::text::EqualsNoCase(setting.volumeName, volumeName)) return setting;
    }
    return std::nullopt;
}

}  // namespace kavflt
