// Device templates: data files that describe one kind of device as Setup reports it (its node
// subtree with ids, classes, services and properties, its interfaces) and, for storage, its
// volumes. Texts may hold placeholders that a plug fills in:
//   %vid% %pid%  four upper-case hexadecimal digits      %serial%  the serial number
//   %unique%     eight upper-case hexadecimal digits, new for every plug
//   %guid%       a lower-case GUID without braces, new for every plug
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/model/devtree_store.h"
#include "platform/win_types.h"

namespace plat::devices {

struct NodeTemplate {
    std::string key;                      // names the node for the volumes that live on it
    model::NodeRow row;                   // handle and parent are given at plug time
    std::vector<std::string> interfaces;  // interface class GUIDs
    // A network adapter's medium (1 wired, 2 wireless, ...): plugging it gives the adapter its
    // connection key, where readers look the medium up by the node's instance id.
    std::optional<DWORD> mediaSubType;
    std::vector<NodeTemplate> children;
};

struct VolumeTemplate {
    std::string storage;  // key of the storage node the volume lives on
    // The STORAGE\Volume node, a child of the storage node; none when the storage node
    // itself exposes the volume (CD-ROM and floppy drives).
    std::optional<NodeTemplate> node;
    DWORD partition = 1;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    DWORD driveType = 0;     // 2, 3 or 5
    std::string fileSystem;  // empty: no medium in the drive
    std::string label;
    // Fixed parts, for the workstation's built-in drives: letter, backing folder relative to
    // the model root, volume GUID (braced), system partition.
    std::string letter;
    std::string backing;
    std::string guid;
    bool system = false;
};

struct DeviceTemplate {
    std::string name;
    DWORD type = 0;  // device type number of the product's catalogue
    std::string summary;
    std::string attach = "root";                  // "root", or "usb" for the first USB root hub
    std::map<std::string, std::string> defaults;  // "vid", "pid", "serial"
    NodeTemplate device;
    std::vector<VolumeTemplate> volumes;
};

// Parses a template; on failure `message` says what is wrong, prefixed with `source`.
bool ParseTemplate(std::string_view json, const std::string& source, DeviceTemplate& result,
                   std::string& message);
bool LoadTemplate(const std::filesystem::path& file, DeviceTemplate& result, std::string& message);

// The templates folder beside the running program ("<its folder>/devices").
std::filesystem::path TemplatesFolder();
// Every *.json of the folder, by name; the first broken one ends the listing with `message`.
bool LoadTemplates(const std::filesystem::path& folder, std::vector<DeviceTemplate>& templates,
                   std::string& message);

}  // namespace plat::devices
