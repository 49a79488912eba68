// The volume map: a snapshot of the storage-related device nodes, their storage functions
// (disk, CD-ROM and floppy interfaces) and the mounted volumes, linking each volume to the
// hardware device it lives on. Not thread-safe; its owner serializes every use.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/setup.h"
#include "platform/win_types.h"

namespace usb_light {

// One mounted volume with a drive type of removable, fixed or CD-ROM.
struct VolumeInfo {
    std::u16string volumeName;  // "\\?\Volume{GUID}\" or the placeholder name
    std::u16string mountPath;   // "E:\"
    std::u16string dosDeviceName;
    plat::DWORD driveType = 0;
    std::int32_t deviceNumber = -1;
    plat::GUID storInterfaceClass{};
    std::uint64_t freeBytes = 0;
    std::uint64_t totalBytes = 0;
};

// One node of a device subtree, `depth` levels below the subtree's root.
struct SubtreeNode {
    plat::setup::DEVINST devInst = 0;
    std::u16string instanceId;
    int depth = 0;
};

// A device-information element or a device interface met during a refresh: a hardware entry,
// a storage function or a volume entry.
struct DeviceNodeInfo {
    plat::setup::DEVINST devInst = 0;
    plat::setup::DEVINST parent = 0;
    plat::GUID classGuid{};
    bool fromInterface = false;
    plat::GUID interfaceClassGuid{};
    plat::DWORD interfaceFlags = 0;
    std::u16string devicePath;
    std::u16string description, friendlyName, location, pdoName;
    std::vector<SubtreeNode> subtree;  // the node first, then its descendants depth-first

    // Hardware entries from an interface: parsed from the device path.
    plat::DWORD vid = 0, pid = 0;
    std::u16string serial;

    // Storage functions: device number and storage descriptor texts. Storage functions and
    // volume entries: the matched volume (null when none), and the text of a volume entry whose
    // volume is not in the map.
    std::int32_t deviceNumber = -1;
    std::string vendorText, productText, serialText;
    const VolumeInfo* volume = nullptr;
    std::string volumeText;

    // Hardware entries: storage functions below them. Storage functions: attached volumes.
    std::vector<DeviceNodeInfo> children;

    bool SubtreeHas(plat::setup::DEVINST node) const;
    bool SubtreeHas(std::u16string_view instanceId) const;  // ignoring case
};

class UsbEnumerator {
public:
    UsbEnumerator();
    UsbEnumerator(const UsbEnumerator&) = delete;
    UsbEnumerator& operator=(const UsbEnumerator&) = delete;

    // Rebuilds everything; true when every interface class could be walked.
    bool Refresh();
    // The mount paths of the device's volumes, without those on the system disk; `capacity`
    // (when given) receives the total bytes of the device's storage.
    std::vector<std::u16string> GetVolumeLettersForHwDeviceInstanceId(
        std::u16string_view instanceId, std::uint64_t* capacity = nullptr) const;
    // The mount paths of every volume attached below the device, unfiltered.
    std::vector<std::u16string> GetAllVolumePaths(std::u16string_view instanceId) const;
    const std::vector<std::u16string>& SystemDiskPaths() const { return systemDiskPaths_; }

    void DumpDevices(std::ostream& out) const;
    void DumpVolumes(std::ostream& out) const;

    const std::map<std::u16string, VolumeInfo>& volumes() const { return volumes_; }
    const std::vector<DeviceNodeInfo>& hardwareEntries() const { return entries_; }

private:
    void InitVolumeNameMap2();
    void AddSetupClassEntries();
    enum class WalkResult { kWalked, kEnded, kNotOpened };
    WalkResult WalkInterfaceClass(const plat::GUID& interfaceClass, int role);
    void AddInterfaceEntry(DeviceNodeInfo node);
    void AddStorageFunction(DeviceNodeInfo node);
    void AddVolume(DeviceNodeInfo node);
    void CollectSystemDiskPaths();
    void ReorderChildrenFirst();
    const DeviceNodeInfo* FirstEntryWith(std::u16string_view instanceId) const;
    const VolumeInfo* FindVolume(std::u16string_view volumeName) const;

    bool newerWindows_ = false;
    std::map<std::u16string, VolumeInfo> volumes_;
    std::vector<DeviceNodeInfo> entries_;
    std::vector<std::u16string> systemDiskPaths_;
};

}  // namespace usb_light
