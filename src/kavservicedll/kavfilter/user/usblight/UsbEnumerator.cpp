/*
 * Builds the volume map in layers. Refresh first fills volumes_, keyed by volume name, from every
 * mounted drive root; then entries_ gets hardware entries from fixed setup classes and interface
 * classes; storage functions are copied under each entry whose subtree holds their device node,
 * and volumes under each function they match by node, subtree, device path or disk number. The
 * order matters: a function is attached only to entries already present and a volume only to
 * functions already attached. Last come the system disk paths and a reordering that puts each
 * entry ahead of its parent.
 */
#include "kavservicedll/kavfilter/user/usblight/UsbEnumerator.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/kavfilter/user/usblight/DeviceNodeReader.h"
#include "platform/folders.h"
#include "platform/os_version.h"
#include "platform/text.h"
#include "platform/volume.h"
#include "qor/util/VolumePathsInfo.h"

namespace usb_light {
namespace {

using namespace plat::setup;
using namespace plat::volume;
namespace guids = plat::guids;

constexpr plat::DWORD kVolumeNameChars = 55;
constexpr plat::DWORD kDosDeviceChars = 260;
constexpr plat::DWORD kDescriptorBytes = 1024;
constexpr plat::DWORD kFirstDetailChars = 1024 / sizeof(char16_t);
constexpr size_t kServiceChars = 64 / sizeof(char16_t);

// The two interface classes walked as hardware entries besides the volume interface.
constexpr plat::GUID kHardwareInterface1 = {
    0x97F76EF0, 0xF883, 0x11D0, {0xAF, 0x1F, 0x00, 0x00, 0xF8, 0x00, 0x84, 0x5C}};
constexpr plat::GUID kHardwareInterface2 = {
    0x2C9F2281, 0xEB3C, 0x11D6, {0x80, 0xAF, 0x00, 0x01, 0x02, 0x0C, 0x74, 0xD4}};
constexpr plat::GUID kSdHostClass = {
    0xA0A588A4, 0xC46F, 0x4B37, {0xB7, 0xEA, 0xC8, 0x2F, 0xE8, 0x98, 0x70, 0xC6}};
constexpr plat::GUID kPcmciaClass = {
    0x4D36E977, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr plat::GUID kSbp2Class = {
    0xD48179BE, 0xEC20, 0x11D1, {0xB6, 0xB8, 0x00, 0xC0, 0x4F, 0xA3, 0x72, 0xA7}};
constexpr plat::GUID kMtdClass = {
    0x4D36E970, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// How WalkInterfaceClass treats each element of an interface class.
enum Role { kHardwareEntry, kStorageFunction, kVolume };

// Which elements of a setup class become hardware entries: all, only the listed services, or
// all but the listed services.
struct SetupClassRule {
    plat::GUID classGuid;
    enum { kAll, kOnly, kExcept } filter;
    std::vector<std::u16string> services;
};

// Shared by every enumerator in the process and not reset, so placeholder names stay distinct
// across refreshes.
std::atomic<int> placeholderCounter{0};

// Stands in for a volume name that could not be read; the counter keeps two such volumes from
// sharing one key of volumes_.
std::u16string Placeholder(plat::WinError error) {
    char text[96];
    std::snprintf(text, sizeof text, "<unknown vol name> uniqueIdx=%d winErr=%d",
                  placeholderCounter.fetch_add(1), static_cast<int>(error));
    return plat::text::ToUtf16(text);
}

// The storage device number of an opened volume or storage device.
plat::WinError DeviceNumberOf(const DeviceHandle& handle, std::int32_t& number) {
    STORAGE_DEVICE_NUMBER answer{};
    plat::DWORD returned = 0;
    const plat::WinError error = handle.IoControl(IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0,
                                                  &answer, sizeof answer, &returned);
    // number is left untouched on failure, so callers keep their own fallback.
    if (error == plat::ERROR_SUCCESS) number = static_cast<std::int32_t>(answer.DeviceNumber);
    return error;
}

// Disk number of the volume's first extent, or -1 when the query fails or lists no extent; a
// volume spanning disks is mapped to its first disk only.
std::int32_t FirstExtentDisk(const DeviceHandle& handle) {
    alignas(8) std::uint8_t answer[152] = {};
    plat::DWORD returned = 0;
    if (const plat::WinError error = handle.IoControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr,
                                                      0, answer, sizeof answer, &returned)) {
        KLOG_ERROR("IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS failed with error: %u", error);
        return -1;
    }
    VOLUME_DISK_EXTENTS extents;
    std::memcpy(&extents, answer, sizeof extents);
    return extents.NumberOfDiskExtents ? static_cast<std::int32_t>(extents.Extents[0].DiskNumber)
                                       : -1;
}

std::string DescriptorText(const std::uint8_t* answer, plat::DWORD returned, plat::DWORD offset) {
    // An offset of 0 means the descriptor has no such string, and an offset at or past the
    // returned bytes yields nothing. strnlen stops at the end of the returned data if no
    // terminator comes first.
    if (offset == 0 || offset >= returned) return {};
    const char* begin = reinterpret_cast<const char*>(answer + offset);
    return std::string(begin, strnlen(begin, returned - offset));
}

void ReadDescriptor(const DeviceHandle& handle, DeviceNodeInfo& function) {
    const STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
    alignas(8) std::uint8_t answer[kDescriptorBytes] = {};
    plat::DWORD returned = 0;
    // The texts are left as they were when the query fails or returns too few bytes.
    if (handle.IoControl(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, answer,
                         kDescriptorBytes, &returned) != plat::ERROR_SUCCESS ||
        returned < sizeof(STORAGE_DEVICE_DESCRIPTOR) - 4)
        return;
    STORAGE_DEVICE_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, answer, sizeof descriptor - 4);
    function.vendorText = DescriptorText(answer, returned, descriptor.VendorIdOffset);
    function.productText = DescriptorText(answer, returned, descriptor.ProductIdOffset);
    function.serialText = DescriptorText(answer, returned, descriptor.SerialNumberOffset);
}

// The drive root ("C:\") of a folder path, empty when it has none.
std::u16string DriveRoot(const std::u16string& path) {
    // Example: "c:\Windows" gives "C:\"; "C:" is too short and a path starting "1:" fails the
    // letter check, both giving empty.
    if (path.size() <= 2 || path[1] != u':') return {};
    const char16_t letter = path[0];
    if (!((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z'))) return {};
    return std::u16string{static_cast<char16_t>(letter & ~0x20), u':', u'\\'};
}

}  // namespace

UsbEnumerator::UsbEnumerator() {
    plat::OsVersion version;
    // A failed version query counts as an older system, which turns off the device-path match in
    // AddVolume.
    newerWindows_ = plat::GetOsVersion(version) == plat::ERROR_SUCCESS && version.major > 5;
}

const VolumeInfo* UsbEnumerator::FindVolume(std::u16string_view volumeName) const {
    const auto found = volumes_.find(std::u16string(volumeName));
    return found == volumes_.end() ? nullptr : &found->second;
}

void UsbEnumerator::InitVolumeNameMap2() {
    volumes_.clear();
    qor::VolumePathsInfo paths;
    qor::getVolumesPaths(paths);
    // Each root is normalized before use: "e:" becomes "E:\", and deviceName is then "E:".
    for (std::u16string root : paths) {
        if (root.empty()) continue;
        if (root.back() != u'\\') root += u'\\';
        if (root[0] >= u'a' && root[0] <= u'z') root[0] = static_cast<char16_t>(root[0] - 0x20);
        const std::u16string deviceName = root.substr(0, root.size() - 1);
        VolumeInfo info;
        info.mountPath = root;
        info.driveType = GetDriveType(root);
        // Types above DRIVE_RAMDISK, and the types other than removable, fixed and CD-ROM, are
        // logged and left out of the map.
        if (info.driveType > DRIVE_RAMDISK) {
            KLOG_WARN("Unexpected drive type: %u for root path: \"%ws\"", info.driveType, root);
            continue;
        }
        if (info.driveType != DRIVE_REMOVABLE && info.driveType != DRIVE_FIXED &&
            info.driveType != DRIVE_CDROM) {
            KLOG_WARN("Weird drive type: %u for root path: \"%ws\"", info.driveType, root);
            continue;
        }
        char16_t name[kVolumeNameChars] = {};
        const plat::WinError nameError =
            GetVolumeNameForVolumeMountPoint(root, name, kVolumeNameChars);
        info.volumeName = nameError ? Placeholder(nameError) : std::u16string(name);

        const bool removable = info.driveType == DRIVE_REMOVABLE;
        const std::u16string volumePath = u"\\\\.\\" + deviceName;
        plat::WinError error = plat::ERROR_SUCCESS;
        if (auto handle = DeviceHandle::Open(volumePath, error)) {
            error = DeviceNumberOf(*handle, info.deviceNumber);
            // A removable drive that does not support the device-number query gets 0; any other
            // failure falls back to the first disk extent, or -1.
            if (error == plat::ERROR_INVALID_FUNCTION && removable)
                info.deviceNumber = 0;
            else if (error != plat::ERROR_SUCCESS)
                info.deviceNumber = FirstExtentDisk(*handle);
        } else {
            KLOG_ERROR("Failed to open file: \"%ws\", last error: %u", volumePath, error);
        }

        // On failure dos stays empty, so the floppy test below fails and a removable drive is
        // classed as a disk.
        char16_t dos[kDosDeviceChars] = {};
        plat::DWORD written = 0;
        if (const plat::WinError e = QueryDosDevice(deviceName, dos, kDosDeviceChars, &written))
            KLOG_ERROR("Query DOS device: \"%ws\" failed, last error: %u", deviceName, e);
        info.dosDeviceName = dos;

        // This class is what AddStorageFunction and AddVolume compare with a function's interface
        // class, together with the device number.
        if (info.driveType == DRIVE_CDROM)
            info.storInterfaceClass = guids::GUID_DEVINTERFACE_CDROM;
        else if (removable && info.dosDeviceName.find(u"\\Floppy") != std::u16string::npos)
            info.storInterfaceClass = guids::GUID_DEVINTERFACE_FLOPPY;
        else
            info.storInterfaceClass = guids::GUID_DEVINTERFACE_DISK;

        VolumeInformation volumeInformation;
        // Sizes are read only when the volume information can be read; otherwise they keep their
        // defaults.
        if (GetVolumeInformation(root, volumeInformation) == plat::ERROR_SUCCESS)
            GetDiskFreeSpaceEx(root, &info.freeBytes, &info.totalBytes, nullptr);
        // A later root with the same volume name replaces the earlier one.
        volumes_[info.volumeName] = std::move(info);
    }
}

bool UsbEnumerator::Refresh() {
    // entries_ is cleared before InitVolumeNameMap2 clears volumes_, so no child keeps a pointer
    // to a removed VolumeInfo.
    entries_.clear();
    systemDiskPaths_.clear();
    InitVolumeNameMap2();
    AddSetupClassEntries();
    // The volume interface class is walked twice: first its elements become hardware entries, and
    // last they are attached as volumes under the storage functions found in between.
    const std::pair<plat::GUID, int> walk[] = {
        {guids::GUID_DEVINTERFACE_VOLUME, kHardwareEntry},
        {kHardwareInterface1, kHardwareEntry},
        {kHardwareInterface2, kHardwareEntry},
        {guids::GUID_DEVINTERFACE_DISK, kStorageFunction},
        {guids::GUID_DEVINTERFACE_CDROM, kStorageFunction},
        {guids::GUID_DEVINTERFACE_FLOPPY, kStorageFunction},
        {guids::GUID_DEVINTERFACE_VOLUME, kVolume},
    };
    // A class that cannot be opened stops the walk; one that ends early (a device removed while
    // it is read) only leaves the refresh incomplete, so the later classes still map volumes.
    bool complete = true;
    for (const auto& [interfaceClass, role] : walk) {
        const WalkResult result = WalkInterfaceClass(interfaceClass, role);
        complete = complete && result == WalkResult::kWalked;
        if (result == WalkResult::kNotOpened) break;
    }
    // Runs after the walk even when it stopped early, and uses only volumes_ from the map.
    CollectSystemDiskPaths();
    ReorderChildrenFirst();
    return complete;
}

void UsbEnumerator::AddSetupClassEntries() {
    const SetupClassRule rules[] = {
        {kSdHostClass, SetupClassRule::kAll, {}},
        {guids::GUID_DEVCLASS_SCSIADAPTER,
         SetupClassRule::kExcept,
         {u"symmpi", u"LSI_SAS", u"iaStor", u"iaStorV"}},
        {kPcmciaClass, SetupClassRule::kAll, {}},
        {kSbp2Class, SetupClassRule::kAll, {}},
        {guids::GUID_DEVCLASS_USB,
         SetupClassRule::kOnly,
         {u"USBSTOR", u"usbccgp", u"RSUSBSTOR", u"RSUSBVSTOR"}},
        {kMtdClass, SetupClassRule::kAll, {}},
        {guids::GUID_DEVCLASS_HDC, SetupClassRule::kAll, {}},
    };
    for (const SetupClassRule& rule : rules) {
        plat::WinError error = plat::ERROR_SUCCESS;
        auto set =
            DeviceInfoSet::GetClassDevs(plat::GuidToString(rule.classGuid), DIGCF_PRESENT, error);
        if (!set) {
            const plat::GUID& g = rule.classGuid;
            KLOG_ERROR(
                "SetupDiGetClassDevs failed for: "
                "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}, last error: %u",
                g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7], error);
            continue;
        }
        DeviceInfoData device;
        plat::DWORD index = 0;
        for (; (error = set->EnumDeviceInfo(index, device)) == plat::ERROR_SUCCESS; ++index) {
            if (rule.filter != SetupClassRule::kAll) {
                // The property is read into a zeroed buffer that the call is told is two bytes
                // shorter, so the service name stays terminated.
                char16_t service[kServiceChars] = {};
                if (const plat::WinError e = set->GetDeviceRegistryProperty(
                        device, SPDRP_SERVICE, nullptr, service, sizeof service - 2, nullptr)) {
                    if (rule.filter == SetupClassRule::kOnly)
                        KLOG_ERROR(
                            "failed to get device registry property: SPDRP_SERVICE. "
                            "error: %u",
                            e);
                    else
                        KLOG_ERROR("failed to get device registry property. error: %u", e);
                    // An element whose service cannot be read is skipped under either filter.
                    continue;
                }
                const bool listed = std::any_of(
                    rule.services.begin(), rule.services.end(),
                    [&](const std::u16string& s) { return plat::text::EqualsNoCase(s, service); });
                // kOnly keeps listed services and kExcept keeps the rest: for a service named
                // "iaStor" the SCSI-adapter rule skips the element, while the USB rule would skip
                // it for not being listed.
                if (listed != (rule.filter == SetupClassRule::kOnly)) continue;
            }
            DeviceNodeInfo node;
            if (ReadDeviceNode(*set, device, node)) entries_.push_back(std::move(node));
        }
        // Enumeration ends normally with ERROR_NO_MORE_ITEMS; any other error ends the class early
        // and is logged with the index reached.
        if (error != plat::ERROR_NO_MORE_ITEMS)
            KLOG_ERROR("SetupDiEnumDeviceInfo failed, dev index: %u, last error: %u", index, error);
    }
}

UsbEnumerator::WalkResult UsbEnumerator::WalkInterfaceClass(const plat::GUID& interfaceClass,
                                                            int role) {
    const std::u16string classText = plat::GuidToString(interfaceClass);
    plat::WinError error = plat::ERROR_SUCCESS;
    auto set = DeviceInfoSet::GetClassDevs(classText, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, error);
    if (!set) {
        const plat::GUID& g = interfaceClass;
        KLOG_ERROR(
            "SetupDiGetClassDevs failed for: "
            "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}, last error: %u",
            g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
            g.Data4[5], g.Data4[6], g.Data4[7], error);
        return WalkResult::kNotOpened;
    }
    DeviceInterfaceData data;
    for (plat::DWORD index = 0;
         (error = set->EnumDeviceInterfaces(classText, index, data)) == plat::ERROR_SUCCESS;
         ++index) {
        std::vector<char16_t> path(kFirstDetailChars);
        plat::DWORD required = 0;
        DeviceInfoData device;
        // The detail buffer grows to the size reported and stops growing once the report is no
        // larger, so a repeated shortfall ends in an error instead of a loop.
        while ((error = set->GetDeviceInterfaceDetail(
                    data, path.data(), static_cast<plat::DWORD>(path.size()), &required,
                    &device)) == plat::ERROR_INSUFFICIENT_BUFFER &&
               required > path.size())
            path.resize(required);
        // A detail failure ends the whole class walk as kEnded, while a node that ReadDeviceNode
        // refuses only skips that element.
        if (error != plat::ERROR_SUCCESS) return WalkResult::kEnded;
        DeviceNodeInfo node;
        if (!ReadDeviceNode(*set, device, node)) continue;
        node.fromInterface = true;
        node.interfaceClassGuid = interfaceClass;
        node.interfaceFlags = data.flags;
        node.devicePath = path.data();
        if (role == kHardwareEntry)
            AddInterfaceEntry(std::move(node));
        else if (role == kStorageFunction)
            AddStorageFunction(std::move(node));
        else
            AddVolume(std::move(node));
    }
    // kWalked only when the enumeration ran to its end.
    return error == plat::ERROR_NO_MORE_ITEMS ? WalkResult::kWalked : WalkResult::kEnded;
}

void UsbEnumerator::AddInterfaceEntry(DeviceNodeInfo node) {
    // A path without '#' has no id part to parse, so it does not become an entry.
    if (node.devicePath.find(u'#') == std::u16string::npos) return;
    ParseInterfacePath(node.devicePath, node);
    entries_.push_back(std::move(node));
}

void UsbEnumerator::AddStorageFunction(DeviceNodeInfo node) {
    plat::WinError error = plat::ERROR_SUCCESS;
    auto handle = DeviceHandle::Open(node.devicePath, error);
    // An access-denied open still keeps the function, with its device number and descriptor
    // unread; any other open failure drops it.
    if (!handle && error != plat::ERROR_ACCESS_DENIED) return;
    if (handle) {
        DeviceNumberOf(*handle, node.deviceNumber);
        ReadDescriptor(*handle, node);
    }
    // The first volume with the same disk number and interface class is taken; node.volume points
    // into volumes_, so it holds only until the next InitVolumeNameMap2.
    if (node.deviceNumber != -1)
        for (const auto& [name, volume] : volumes_)
            if (volume.deviceNumber == node.deviceNumber &&
                volume.storInterfaceClass == node.interfaceClassGuid) {
                node.volume = &volume;
                break;
            }
    // The function is copied under every entry whose subtree holds its node, so it may appear
    // under several entries or under none.
    for (DeviceNodeInfo& entry : entries_)
        if (entry.SubtreeHas(node.devInst)) entry.children.push_back(node);
}

void UsbEnumerator::AddVolume(DeviceNodeInfo node) {
    // The mount-point query takes the path with a trailing backslash.
    const std::u16string mountPoint = node.devicePath + u"\\";
    char16_t name[kVolumeNameChars] = {};
    const std::string mountText = plat::text::ToUtf8(node.devicePath);
    char text[1024];
    // volumeText records why no VolumeInfo is linked: the name could not be read, or volumes_ has
    // no volume of that name.
    if (const plat::WinError error =
            GetVolumeNameForVolumeMountPoint(mountPoint, name, kVolumeNameChars)) {
        std::snprintf(text, sizeof text, "<unknown> winErr=%d Mountpoint=%s\\",
                      static_cast<int>(error), mountText.c_str());
        node.volumeText = text;
    } else if (!(node.volume = FindVolume(name))) {
        std::snprintf(text, sizeof text,
                      "<failed to map VolInfo for VolName=%s!!!> Mountpoint=%s\\ winErr=%d",
                      plat::text::ToUtf8(name).c_str(), mountText.c_str(), 0);
        node.volumeText = text;
    }
    for (DeviceNodeInfo& entry : entries_)
        for (DeviceNodeInfo& function : entry.children) {
            // A volume goes under each function matching by any test: the same node, a node in the
            // function's subtree, on newer Windows the function's path without its first four
            // characters found inside the volume's path, or the same known disk number and
            // interface class.
            const bool matches =
                node.devInst == function.devInst || function.SubtreeHas(node.devInst) ||
                (newerWindows_ && function.devicePath.size() > 4 &&
                 node.devicePath.find(function.devicePath.substr(4)) != std::u16string::npos) ||
                (node.volume && node.volume->deviceNumber != -1 &&
                 node.volume->deviceNumber == function.deviceNumber &&
                 node.volume->storInterfaceClass == function.interfaceClassGuid);
            if (matches) function.children.push_back(node);
        }
}

void UsbEnumerator::CollectSystemDiskPaths() {
    // Drive roots of the system, application-data and program folders; a folder that cannot be
    // read or lacks a drive letter adds nothing.
    std::set<std::u16string> roots;
    for (const auto folder :
         {plat::folders::Folder::System, plat::folders::Folder::AppData,
          plat::folders::Folder::LocalAppData, plat::folders::Folder::ProgramFiles}) {
        std::u16string path;
        if (plat::folders::GetFolderPath(folder, false, path) == plat::ERROR_SUCCESS)
            if (std::u16string root = DriveRoot(path); !root.empty()) roots.insert(root);
    }
    std::set<std::int32_t> systemNumbers;
    std::set<std::u16string> paths;
    for (const auto& [name, volume] : volumes_)
        if (roots.count(volume.mountPath)) {
            // A system volume whose disk number is unknown is still a system disk path.
            paths.insert(volume.mountPath);
            if (volume.deviceNumber != -1 &&
                volume.storInterfaceClass == guids::GUID_DEVINTERFACE_DISK)
                systemNumbers.insert(volume.deviceNumber);
        }
    for (const auto& [name, volume] : volumes_)
        if (volume.storInterfaceClass == guids::GUID_DEVINTERFACE_DISK &&
            systemNumbers.count(volume.deviceNumber))
            paths.insert(volume.mountPath);
    systemDiskPaths_.assign(paths.begin(), paths.end());
}

// Moves each entry ahead of its parent: when entry i finds its parent at an earlier position, the
// two swap and the scan resumes one before that position. Example: [P, C] with C's parent P swaps
// to [C, P], rescans from 0 and ends.
void UsbEnumerator::ReorderChildrenFirst() {
    for (size_t i = 0; i < entries_.size();) {
        const auto parent = std::find_if(
            entries_.begin(), entries_.begin() + i,
            [&](const DeviceNodeInfo& earlier) { return earlier.devInst == entries_[i].parent; });
        if (parent == entries_.begin() + i) {
            ++i;
            continue;
        }
        const size_t moved = parent - entries_.begin();
        std::swap(entries_[i], entries_[moved]);
        i = moved == 0 ? 0 : moved - 1;
    }
}

// Whether a node lies in this node's subtree, the node itself included, since AddSubtree puts it
// first at depth 0.
bool DeviceNodeInfo::SubtreeHas(plat::setup::DEVINST node) const {
    return std::any_of(subtree.begin(), subtree.end(),
                       [&](const SubtreeNode& n) { return n.devInst == node; });
}

// Same test by instance id, ignoring case.
bool DeviceNodeInfo::SubtreeHas(std::u16string_view instanceId) const {
    return std::any_of(subtree.begin(), subtree.end(), [&](const SubtreeNode& n) {
        return plat::text::EqualsNoCase(n.instanceId, instanceId);
    });
}

}  // namespace usb_light
