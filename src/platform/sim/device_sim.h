// The device simulator: plugs a device described by a template into the model's device tree
// and unplugs it again. Nodes, interfaces and volumes change in one transaction; backing
// folders are made before it and removed after it, and the drive letters are brought in line
// with the volume table afterwards, so an interruption never leaves half a device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/device_state.h"
#include "platform/sim/device_template.h"
#include "platform/win_types.h"

namespace plat::devices {

// A medium's backing folder is named after the device's identity (template, vendor id, product
// id, serial number), media/<template>_<vid>_<pid>_<serial>/<volume number>, so that the same
// stick plugged again finds the files it held. A device without a serial number cannot be told
// from another of its kind: its media get a folder of their own, removed when it is unplugged.
struct PlugOptions {
    std::string vid, pid;  // 1 to 4 hexadecimal digits; the template's defaults otherwise
    std::string serial;
    std::string letter;  // "F" or "F:" for the first volume; the next free letter from E: else
    // Copied onto the first volume's medium, over what it holds; with what it keeps, no more
    // than the medium's size.
    std::filesystem::path content;
    std::optional<std::int64_t> size;  // replaces the first volume's size
    // A built-in device of the workstation: not marked as plugged, so it cannot be unplugged.
    bool builtIn = false;
};

// Adds the device. On failure the model is unchanged and `message` says why:
// ERROR_INVALID_PARAMETER for bad options, ERROR_ALREADY_EXISTS for an instance id or a drive
// letter already taken.
WinError Plug(const DeviceTemplate& device, const PlugOptions& options, Change& change,
              std::string& message);

// What an unplug does with the files of a medium kept by its identity: a real stick keeps its
// files when it is pulled out, so they stay for its next plug unless they are wiped.
enum class KeptFiles { Keep, Wipe };

// Removes a device that Plug added, with its whole subtree, volumes and letters.
// ERROR_FILE_NOT_FOUND when no plugged device has this instance id.
WinError Unplug(const std::string& instanceId, Change& change, std::string& message,
                KeptFiles files = KeptFiles::Keep);

}  // namespace plat::devices
