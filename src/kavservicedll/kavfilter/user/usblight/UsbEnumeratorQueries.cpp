// The queries of the volume map: which mount paths belong to a hardware device.
#include <algorithm>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/kavfilter/user/usblight/UsbEnumerator.h"
#include "platform/volume.h"

namespace usb_light {
namespace {

namespace guids = plat::guids;
constexpr plat::DWORD kVolumeNameChars = 55;

bool IsVolumeInterfaceEntry(const DeviceNodeInfo& entry, const plat::GUID& setupClass) {
    return entry.fromInterface && entry.interfaceClassGuid == guids::GUID_DEVINTERFACE_VOLUME &&
           entry.classGuid == setupClass;
}

// The volumes of a storage function: those attached to it, or its own matched volume.
std::vector<const VolumeInfo*> VolumesOf(const DeviceNodeInfo& function) {
    std::vector<const VolumeInfo*> volumes;
    for (const DeviceNodeInfo& attached : function.children)
        if (attached.volume) volumes.push_back(attached.volume);
    if (function.children.empty() && function.volume) volumes.push_back(function.volume);
    return volumes;
}

void AddPath(std::vector<std::u16string>& paths, const std::u16string& path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

// "\\?\" + the instance id with the characters a device path cannot hold replaced by '#',
// then the volume interface class: the volume interface path of a CD-ROM node.
std::u16string CdRomVolumeMountPoint(std::u16string_view instanceId) {
    std::u16string path = u"\\\\?\\";
    for (char16_t c : instanceId)
        path += std::u16string_view(u"\\/:*?\"<>|").find(c) == std::u16string_view::npos ? c : u'#';
    if (path.back() != u'#') path += u'#';
    return path + u"{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}\\";
}

}  // namespace

const DeviceNodeInfo* UsbEnumerator::FirstEntryWith(std::u16string_view instanceId) const {
    for (const DeviceNodeInfo& entry : entries_)
        if (entry.SubtreeHas(instanceId)) return &entry;
    return nullptr;
}

std::vector<std::u16string> UsbEnumerator::GetVolumeLettersForHwDeviceInstanceId(
    std::u16string_view instanceId, std::uint64_t* capacity) const {
    std::uint64_t total = 0;
    std::vector<std::u16string> paths;
    const DeviceNodeInfo* entry = FirstEntryWith(instanceId);
    if (!entry) {
    } else if (IsVolumeInterfaceEntry(*entry, guids::GUID_DEVCLASS_CDROM)) {
        // Built from the entry's own node, which the query may have named through a child.
        const std::u16string mountPoint = CdRomVolumeMountPoint(entry->subtree.front().instanceId);
        char16_t name[kVolumeNameChars] = {};
        const plat::WinError error =
            plat::volume::GetVolumeNameForVolumeMountPoint(mountPoint, name, kVolumeNameChars);
        if (error == plat::ERROR_SUCCESS) {
            if (const VolumeInfo* volume = FindVolume(name)) paths.push_back(volume->mountPath);
        } else if (error != plat::ERROR_INVALID_FUNCTION) {
            KLOG_ERROR("GetVolumeNameForVolumeMountPoint error: %u param: %ws", error, mountPoint);
        }
    } else if (IsVolumeInterfaceEntry(*entry, guids::GUID_DEVCLASS_FLOPPYDISK)) {
        const VolumeInfo* floppy = nullptr;
        for (const auto& [name, volume] : volumes_) {
            const char16_t letter = volume.mountPath.empty() ? 0 : volume.mountPath[0];
            if (volume.driveType == plat::volume::DRIVE_REMOVABLE &&
                (letter == u'A' || letter == u'B') &&
                (!floppy || volume.deviceNumber < floppy->deviceNumber))
                floppy = &volume;
        }
        if (floppy) paths.push_back(floppy->mountPath);
    } else {
        const bool hdc = entry->classGuid == guids::GUID_DEVCLASS_HDC;
        for (const DeviceNodeInfo& function : entry->children) {
            if (hdc && function.interfaceClassGuid == guids::GUID_DEVINTERFACE_CDROM) continue;
            // The device's capacity is that of all its volumes, not of the first partition.
            for (const VolumeInfo* volume : VolumesOf(function)) {
                if (std::find(paths.begin(), paths.end(), volume->mountPath) == paths.end())
                    total += volume->totalBytes;
                AddPath(paths, volume->mountPath);
            }
        }
    }
    if (capacity) *capacity = total;
    std::erase_if(paths, [&](const std::u16string& path) {
        return std::find(systemDiskPaths_.begin(), systemDiskPaths_.end(), path) !=
               systemDiskPaths_.end();
    });
    return paths;
}

std::vector<std::u16string> UsbEnumerator::GetAllVolumePaths(std::u16string_view instanceId) const {
    std::vector<std::u16string> paths;
    if (const DeviceNodeInfo* entry = FirstEntryWith(instanceId))
        for (const DeviceNodeInfo& function : entry->children)
            for (const VolumeInfo* volume : VolumesOf(function)) AddPath(paths, volume->mountPath);
    return paths;
}

}  // namespace usb_light
