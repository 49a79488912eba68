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

struct PlugOptions {
    std::string vid, pid;  // 1 to 4 hexadecimal digits; the template's defaults otherwise
    std::string serial;
    std::string letter;  // "F" or "F:" for the first volume; the next free letter from E: else
    std::filesystem::path content;     // copied into the first volume's backing folder
    std::optional<std::int64_t> size;  // replaces the first volume's size
    // A built-in device of the workstation: not marked as plugged, so it cannot be unplugged.
    bool builtIn = false;
};

// Adds the device. On failure the model is unchanged and `message` says why:
// ERROR_INVALID_PARAMETER for bad options, ERROR_ALREADY_EXISTS for an instance id or a drive
// letter already taken.
WinError Plug(const DeviceTemplate& device, const PlugOptions& options, Change& change,
              std::string& message);

// Removes a device that Plug added, with its whole subtree, volumes and letters.
// ERROR_FILE_NOT_FOUND when no plugged device has this instance id.
WinError Unplug(const std::string& instanceId, Change& change, std::string& message);

}  // namespace plat::devices
