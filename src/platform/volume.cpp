/*
 * Answers Windows volume and storage-device queries from the device model rather than from the
 * host. Each call reads a fresh Snapshot of nodes, interfaces and volumes in one model
 * transaction, drops the volumes of disabled devices, and resolves a drive letter, a volume name
 * or an interface link to a row. VolumeFind copies the volume names when it starts, while
 * DeviceHandle keeps only a volume name and node handles and looks them up again on every
 * IoControl. A device disabled after opening therefore reports as not connected.
 */
#include "platform/volume.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/guid.h"
#include "platform/model/devtree_store.h"
#include "platform/model/model.h"
#include "platform/text.h"

namespace plat::volume {

namespace {

// What the volume functions look at, read in one transaction.
struct Snapshot {
    std::vector<model::NodeRow> nodes;
    std::vector<model::InterfaceRow> interfaces;
    std::vector<model::VolumeRow> volumes;  // only those of enabled devices

    // A linear search. The pointer stays valid only while the snapshot lives and its vectors are
    // unchanged.
    const model::NodeRow* Node(DWORD handle) const {
        const auto it = std::find_if(nodes.begin(), nodes.end(),
                                     [&](const model::NodeRow& n) { return n.handle == handle; });
        return it == nodes.end() ? nullptr : &*it;
    }
    // OR-ing 0x20 folds ASCII case ('E' 0x45 becomes 0x65 'e'). Only single-character letters
    // match, and the first match wins.
    const model::VolumeRow* ByLetter(char16_t letter) const {
        for (const model::VolumeRow& v : volumes) {
            if (v.letter.size() == 1 &&
                (static_cast<char16_t>(v.letter[0]) | 0x20) == (letter | 0x20))
                return &v;
        }
        return nullptr;
    }
    // Callers in this file pass names with their trailing backslash. Each stored name is converted
    // to UTF-16 for every comparison.
    const model::VolumeRow* ByName(std::u16string_view name) const {
        for (const model::VolumeRow& v : volumes) {
            if (text::EqualsNoCase(text::ToUtf16(v.name), name)) return &v;
        }
        return nullptr;
    }
    const model::InterfaceRow* Interface(std::u16string_view link) const {
        for (const model::InterfaceRow& i : interfaces) {
            if (text::EqualsNoCase(text::ToUtf16(i.symbolicLink), link)) return &i;
        }
        return nullptr;
    }
};

// The first reader error is returned as is. Filtering happens only after all nodes are read, so
// Node can find both ends of each volume, and a volume whose node is missing is dropped as well.
WinError Read(Snapshot& snapshot) {
    return model::WithDb(false, [&](sqlite3* db) {
        if (const WinError e = model::ReadNodes(db, snapshot.nodes)) return e;
        if (const WinError e = model::ReadInterfaces(db, snapshot.interfaces)) return e;
        if (const WinError e = model::ReadVolumes(db, snapshot.volumes)) return e;
        // A disabled storage device takes its volumes with it.
        std::erase_if(snapshot.volumes, [&](const model::VolumeRow& v) {
            const model::NodeRow* storage = snapshot.Node(v.storageNode);
            const model::NodeRow* node = snapshot.Node(v.volumeNode);
            return !storage || !node || storage->disabled || node->disabled;
        });
        return ERROR_SUCCESS;
    });
}

bool IsLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Both prefixes are four characters. A path with neither comes back unchanged, and
// DeviceHandle::Open relies on that to tell device paths apart.
std::u16string_view StripDevicePrefix(std::u16string_view path) {
    for (std::u16string_view prefix : {u"\\\\?\\", u"\\\\.\\"}) {
        if (path.substr(0, prefix.size()) == prefix) return path.substr(prefix.size());
    }
    return path;
}

// The drive letter of "E:", "E:\", "E:\dir" (with or without a device prefix).
std::optional<char16_t> DriveLetter(std::u16string_view path) {
    path = StripDevicePrefix(path);
    if (path.size() < 2 || !IsLetter(path[0]) || path[1] != u':') return std::nullopt;
    // "E:dir" is rejected, while "E:" and "E:\dir" are accepted.
    if (path.size() > 2 && path[2] != u'\\') return std::nullopt;
    return path[0];
}

// Only the 11-character prefix through the opening brace is checked.
bool IsVolumeName(std::u16string_view path) {
    return path.substr(0, 11) == u"\\\\?\\Volume{";
}

// Builds a list of NUL-terminated items ending in an extra NUL: {"E:\"} gives "E:\", NUL, NUL,
// which is 5 characters. With no items the list is a single NUL.
WinError CopyMulti(const std::vector<std::u16string>& items, char16_t* buffer, DWORD chars,
                   DWORD* length, WinError tooSmall) {
    std::u16string multi;
    for (const std::u16string& item : items) multi += item + u'\0';
    multi += u'\0';
    if (items.empty()) multi.resize(1);
    // The length is reported even when the buffer is too small, so a caller can retry with the
    // right size.
    if (length) *length = static_cast<DWORD>(multi.size());
    if (!buffer || chars < multi.size()) return tooSmall;
    std::copy(multi.begin(), multi.end(), buffer);
    return ERROR_SUCCESS;
}

// The buffer needs room for the terminator, and no length is reported on failure.
WinError CopyText(const std::u16string& value, char16_t* buffer, DWORD chars, WinError tooSmall) {
    if (!buffer || chars < value.size() + 1) return tooSmall;
    std::copy(value.begin(), value.end(), buffer);
    buffer[value.size()] = u'\0';
    return ERROR_SUCCESS;
}

// The volume a root path names: "E:\" or a volume name with its backslash.
const model::VolumeRow* VolumeOfRoot(const Snapshot& snapshot, std::u16string_view root) {
    if (const auto letter = DriveLetter(root)) return snapshot.ByLetter(*letter);
    if (IsVolumeName(root)) return snapshot.ByName(root);
    return nullptr;
}

// Compares the stored class text with the GUID's text form, ignoring case.
bool SameClass(const std::string& a, const GUID& b) {
    return text::EqualsNoCase(text::ToUtf16(a), GuidToString(b));
}

DWORD FileDeviceType(const model::NodeRow& storage) {
    return storage.storage.kind == model::StorageKind::CdRom ? FILE_DEVICE_CD_ROM
                                                             : FILE_DEVICE_DISK;
}

WinError DeviceNumber(const model::NodeRow& storage, const model::VolumeRow* volume, void* out,
                      DWORD outSize, DWORD* returned) {
    if (outSize < sizeof(STORAGE_DEVICE_NUMBER)) return ERROR_INSUFFICIENT_BUFFER;
    STORAGE_DEVICE_NUMBER number{};
    number.DeviceType = FileDeviceType(storage);
    number.DeviceNumber = static_cast<DWORD>(storage.storage.number);
    // Non-disk devices report 0xFFFFFFFF. A disk opened as a whole (no volume, for example
    // \\.\PhysicalDrive0) reports partition 0.
    if (storage.storage.kind != model::StorageKind::Disk)
        number.PartitionNumber = 0xFFFFFFFF;
    else
        number.PartitionNumber = volume ? volume->partitionNumber : 0;
    std::memcpy(out, &number, sizeof number);
    if (returned) *returned = sizeof number;
    return ERROR_SUCCESS;
}

WinError DiskExtents(const model::NodeRow& storage, const model::VolumeRow* volume, void* out,
                     DWORD outSize, DWORD* returned) {
    // Only partitions of disks have extents; CD-ROM and floppy volumes do not answer.
    if (!volume || storage.storage.kind != model::StorageKind::Disk) return ERROR_INVALID_FUNCTION;
    if (outSize < sizeof(VOLUME_DISK_EXTENTS)) return ERROR_INSUFFICIENT_BUFFER;
    VOLUME_DISK_EXTENTS extents{};
    extents.NumberOfDiskExtents = 1;
    extents.Extents[0].DiskNumber = static_cast<DWORD>(storage.storage.number);
    extents.Extents[0].StartingOffset = volume->offset;
    extents.Extents[0].ExtentLength = volume->size;
    std::memcpy(out, &extents, sizeof extents);
    if (returned) *returned = sizeof extents;
    return ERROR_SUCCESS;
}

WinError DeviceDescriptor(const model::NodeRow& storage, const void* in, DWORD inSize, void* out,
                          DWORD outSize, DWORD* returned) {
    // Only the fixed part before AdditionalParameters is read from the caller.
    if (!in || inSize < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters))
        return ERROR_INVALID_PARAMETER;
    STORAGE_PROPERTY_QUERY query{};
    std::memcpy(&query, in, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
    if (query.PropertyId != StorageDeviceProperty || query.QueryType != PropertyStandardQuery)
        return ERROR_NOT_SUPPORTED;

    // The answer starts as the fixed header. Each string is appended with a NUL after it, and its
    // offset into the answer goes into the header; an empty string gets offset 0 and adds nothing.
    std::vector<std::uint8_t> answer(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
    STORAGE_DEVICE_DESCRIPTOR header{};
    auto addText = [&](const std::string& value) -> DWORD {
        if (value.empty()) return 0;
        const DWORD offset = static_cast<DWORD>(answer.size());
        answer.insert(answer.end(), value.begin(), value.end());
        answer.push_back(0);
        return offset;
    };
    header.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    // CD-ROM devices report type 5, and every other kind reports 0.
    header.DeviceType = storage.storage.kind == model::StorageKind::CdRom ? 5 : 0;
    header.RemovableMedia = storage.storage.removable ? 1 : 0;
    header.VendorIdOffset = addText(storage.storage.vendor);
    header.ProductIdOffset = addText(storage.storage.product);
    header.ProductRevisionOffset = addText(storage.storage.revision);
    header.SerialNumberOffset = addText(storage.storage.serial);
    header.BusType = storage.storage.busType;
    // Size covers the header and all appended strings, which tells a caller how large a buffer to
    // retry with.
    header.Size = static_cast<DWORD>(answer.size());
    std::memcpy(answer.data(), &header, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
    // Callers first ask with the 8-byte header alone to learn the size; a short buffer gets
    // the beginning of the descriptor, as much as fits.
    constexpr DWORD kHeaderSize = 8;
    if (outSize < kHeaderSize) return ERROR_INSUFFICIENT_BUFFER;
    // A truncated answer still succeeds, with returned set to the bytes actually copied.
    const DWORD copied = std::min<DWORD>(outSize, static_cast<DWORD>(answer.size()));
    std::memcpy(out, answer.data(), copied);
    if (returned) *returned = copied;
    return ERROR_SUCCESS;
}

}  // namespace

std::unique_ptr<VolumeFind> VolumeFind::First(char16_t* name, DWORD chars, WinError& error) {
    Snapshot snapshot;
    // The names are copied now; volumes added or removed later are not seen by this search.
    if ((error = Read(snapshot))) return nullptr;
    std::vector<std::u16string> names;
    for (const model::VolumeRow& v : snapshot.volumes) names.push_back(text::ToUtf16(v.name));
    if (names.empty()) {
        error = ERROR_NO_MORE_FILES;
        return nullptr;
    }
    std::unique_ptr<VolumeFind> find(new VolumeFind(std::move(names)));
    // If the first name does not fit, the search object is discarded and only the error comes
    // back.
    if ((error = find->Take(name, chars))) return nullptr;
    return find;
}

WinError VolumeFind::Next(char16_t* name, DWORD chars) {
    return Take(name, chars);
}

// next_ advances only on success, so a retry with a larger buffer gets the same name.
WinError VolumeFind::Take(char16_t* name, DWORD chars) {
    if (next_ >= names_.size()) return ERROR_NO_MORE_FILES;
    if (const WinError e = CopyText(names_[next_], name, chars, ERROR_FILENAME_EXCED_RANGE))
        return e;
    ++next_;
    return ERROR_SUCCESS;
}

WinError GetVolumePathNamesForVolumeName(std::u16string_view volumeName, char16_t* buffer,
                                         DWORD chars, DWORD* returnLength) {
    if (!IsVolumeName(volumeName) || volumeName.back() != u'\\') return ERROR_INVALID_NAME;
    Snapshot snapshot;
    if (const WinError e = Read(snapshot)) return e;
    const model::VolumeRow* volume = snapshot.ByName(volumeName);
    if (!volume) return ERROR_FILE_NOT_FOUND;
    std::vector<std::u16string> paths;
    // A volume has at most one path, its drive-letter root; a volume without a letter gives an
    // empty list.
    if (!volume->letter.empty()) paths.push_back(text::ToUtf16(volume->letter) + u":\\");
    return CopyMulti(paths, buffer, chars, returnLength, ERROR_MORE_DATA);
}

WinError GetVolumeNameForVolumeMountPoint(std::u16string_view mountPoint, char16_t* buffer,
                                          DWORD chars) {
    if (mountPoint.empty() || mountPoint.back() != u'\\') return ERROR_INVALID_NAME;
    Snapshot snapshot;
    if (const WinError e = Read(snapshot)) return e;
    const model::VolumeRow* volume = nullptr;
    if (const auto letter = DriveLetter(mountPoint)) {
        // Allows "E:\" plus any device prefix: "\\?\E:\" has length 7 and a prefix of 4, so the
        // limit is 7, while "E:\dir\" is longer than 3 and is refused.
        if (mountPoint.size() > 3 + (mountPoint.size() - StripDevicePrefix(mountPoint).size()))
            return ERROR_NOT_A_REPARSE_POINT;  // folder mount points are not modelled
        volume = snapshot.ByLetter(*letter);
    } else if (IsVolumeName(mountPoint)) {
        volume = snapshot.ByName(mountPoint);
    } else {
        // Interface links are compared without the trailing backslash that a mount point must
        // have.
        const std::u16string_view link = mountPoint.substr(0, mountPoint.size() - 1);
        const model::InterfaceRow* iface = snapshot.Interface(link);
        if (!iface) return ERROR_FILE_NOT_FOUND;
        const model::NodeRow* node = snapshot.Node(iface->node);
        if (!node || node->disabled) return ERROR_FILE_NOT_FOUND;
        if (!SameClass(iface->classGuid, guids::GUID_DEVINTERFACE_VOLUME))
            return ERROR_INVALID_FUNCTION;
        for (const model::VolumeRow& v : snapshot.volumes) {
            // If several volumes share the node, the last one wins.
            if (v.volumeNode == iface->node) volume = &v;
        }
    }
    if (!volume) return ERROR_FILE_NOT_FOUND;
    return CopyText(text::ToUtf16(volume->name), buffer, chars, ERROR_FILENAME_EXCED_RANGE);
}

DWORD GetDriveType(std::u16string_view rootPath) {
    Snapshot snapshot;
    // A model read failure gives DRIVE_UNKNOWN, and a root naming no volume gives
    // DRIVE_NO_ROOT_DIR.
    if (Read(snapshot)) return DRIVE_UNKNOWN;
    const model::VolumeRow* volume = VolumeOfRoot(snapshot, rootPath);
    return volume ? volume->driveType : DRIVE_NO_ROOT_DIR;
}

WinError QueryDosDevice(std::u16string_view deviceName, char16_t* buffer, DWORD chars,
                        DWORD* written) {
    if (written) *written = 0;
    Snapshot snapshot;
    // The snapshot is read before the name is checked, so a model error takes precedence over a
    // bad name.
    if (const WinError e = Read(snapshot)) return e;
    if (deviceName.size() != 2 || !IsLetter(deviceName[0]) || deviceName[1] != u':')
        return ERROR_FILE_NOT_FOUND;
    const model::VolumeRow* volume = snapshot.ByLetter(deviceName[0]);
    if (!volume) return ERROR_FILE_NOT_FOUND;
    DWORD length = 0;
    // The target is returned as a one-item list; written counts both terminating NULs.
    const WinError e = CopyMulti({text::ToUtf16(volume->dosDevice)}, buffer, chars, &length,
                                 ERROR_INSUFFICIENT_BUFFER);
    if (!e && written) *written = length;
    return e;
}

WinError GetVolumeInformation(std::u16string_view rootPath, VolumeInformation& info) {
    if (rootPath.empty() || rootPath.back() != u'\\') return ERROR_INVALID_NAME;
    Snapshot snapshot;
    if (const WinError e = Read(snapshot)) return e;
    const model::VolumeRow* volume = VolumeOfRoot(snapshot, rootPath);
    if (!volume) return ERROR_PATH_NOT_FOUND;
    // A volume without a file system is treated as having no medium.
    if (volume->fileSystem.empty()) return ERROR_NOT_READY;
    // Case-preserved Unicode names on every file system the model offers.
    constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x2;
    constexpr DWORD FILE_UNICODE_ON_DISK = 0x4;
    constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;
    // Resetting info leaves the maximum component length and any other unset fields at zero.
    info = {};
    info.label = text::ToUtf16(volume->label);
    info.serialNumber = volume->serialNumber;
    info.fileSystemName = text::ToUtf16(volume->fileSystem);
    info.fileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    if (volume->driveType == DRIVE_CDROM) info.fileSystemFlags |= FILE_READ_ONLY_VOLUME;
    return ERROR_SUCCESS;
}

WinError GetDiskFreeSpaceEx(std::u16string_view path, std::uint64_t* freeBytesAvailable,
                            std::uint64_t* totalBytes, std::uint64_t* totalFreeBytes) {
    Snapshot snapshot;
    if (const WinError e = Read(snapshot)) return e;
    const model::VolumeRow* volume = nullptr;
    if (const auto letter = DriveLetter(path)) {
        volume = snapshot.ByLetter(*letter);
    } else if (IsVolumeName(path)) {
        // The search starts at the opening brace, position 10, so it finds the backslash that ends
        // the volume name, and that backslash is kept. A name without one is looked up as given.
        const size_t end = path.find(u'\\', 10);
        volume = snapshot.ByName(path.substr(0, end == std::u16string_view::npos ? end : end + 1));
    }
    if (!volume) return ERROR_PATH_NOT_FOUND;
    if (volume->fileSystem.empty() || volume->backing.empty()) return ERROR_NOT_READY;
    struct statvfs stats {};
    const std::string backing = (model::Root() / volume->backing).string();
    if (::statvfs(backing.c_str(), &stats) != 0) return ERROR_NOT_READY;
    const auto total = static_cast<std::uint64_t>(volume->size);
    // Free space comes from the host file system holding the backing folder but is capped at the
    // volume's modelled size: 500 GB free on the host and a 10 GB volume report 10 GB.
    const std::uint64_t available =
        std::min<std::uint64_t>(std::uint64_t{stats.f_bavail} * stats.f_frsize, total);
    const std::uint64_t free =
        std::min<std::uint64_t>(std::uint64_t{stats.f_bfree} * stats.f_frsize, total);
    if (freeBytesAvailable) *freeBytesAvailable = available;
    if (totalBytes) *totalBytes = total;
    if (totalFreeBytes) *totalFreeBytes = free;
    return ERROR_SUCCESS;
}

std::unique_ptr<DeviceHandle> DeviceHandle::Open(std::u16string_view path, WinError& error) {
    Snapshot snapshot;
    if ((error = Read(snapshot))) return nullptr;
    // Every null return below carries this error unless it is overwritten; volumeHandle and the
    // storage paths set success.
    error = ERROR_FILE_NOT_FOUND;
    const std::u16string_view rest = StripDevicePrefix(path);
    if (rest.size() == path.size()) {
        error = ERROR_INVALID_NAME;  // not a device path at all
        return nullptr;
    }
    auto volumeHandle = [&](const model::VolumeRow& v) {
        error = ERROR_SUCCESS;
        return std::unique_ptr<DeviceHandle>(new DeviceHandle(v.name, v.storageNode, v.volumeNode));
    };
    // "\\.\E:" and "\\?\E:" open the volume of that letter.
    if (rest.size() == 2 && IsLetter(rest[0]) && rest[1] == u':') {
        const model::VolumeRow* volume = snapshot.ByLetter(rest[0]);
        return volume ? volumeHandle(*volume) : nullptr;
    }
    // Checked on the original path, so a volume name opens only with the "\\?\" prefix.
    if (IsVolumeName(path)) {
        // Opened without the trailing backslash, which would name the root folder instead.
        if (path.back() == u'\\') return nullptr;
        const model::VolumeRow* volume = snapshot.ByName(std::u16string(path) + u"\\");
        return volume ? volumeHandle(*volume) : nullptr;
    }
    // \\.\PhysicalDriveN and \\.\CdRomN name storage devices by number.
    for (const auto& [prefix, kind] :
         {std::pair{std::u16string_view(u"PhysicalDrive"), model::StorageKind::Disk},
          std::pair{std::u16string_view(u"CdRom"), model::StorageKind::CdRom}}) {
        // At least one character must follow the prefix. The number is compared as text with
        // to_string, so "PhysicalDrive01" does not match device 1.
        if (rest.size() <= prefix.size() ||
            !text::EqualsNoCase(rest.substr(0, prefix.size()), prefix))
            continue;
        const std::string number = text::ToUtf8(rest.substr(prefix.size()));
        for (const model::NodeRow& node : snapshot.nodes) {
            if (node.storage.kind == kind && !node.disabled &&
                std::to_string(node.storage.number) == number) {
                error = ERROR_SUCCESS;
                return std::unique_ptr<DeviceHandle>(
                    new DeviceHandle("", node.handle, node.handle));
            }
        }
        // Once a prefix matches, no interface lookup is tried.
        return nullptr;
    }
    const model::InterfaceRow* iface =
        snapshot.Interface(std::u16string(u"\\\\?\\") + std::u16string(rest));
    if (!iface) return nullptr;
    const model::NodeRow* node = snapshot.Node(iface->node);
    if (!node || node->disabled) return nullptr;
    // An interface of the volume class whose node has no volume row falls through and opens as a
    // plain device handle.
    if (SameClass(iface->classGuid, guids::GUID_DEVINTERFACE_VOLUME)) {
        for (const model::VolumeRow& v : snapshot.volumes) {
            if (v.volumeNode == iface->node) return volumeHandle(v);
        }
    }
    // A node that is not a storage device gets storage 0, so each of its IoControl calls fails
    // with ERROR_INVALID_FUNCTION.
    const DWORD storage = node->storage.kind != model::StorageKind::None ? node->handle : 0;
    error = ERROR_SUCCESS;
    return std::unique_ptr<DeviceHandle>(new DeviceHandle("", storage, node->handle));
}

WinError DeviceHandle::IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                                 DWORD* returned) const {
    // returned is cleared first, so every failure reports zero bytes.
    if (returned) *returned = 0;
    Snapshot snapshot;
    // The snapshot is read on each call, so changes to the model since Open are seen.
    if (const WinError e = Read(snapshot)) return e;
    const model::NodeRow* node = snapshot.Node(node_);
    if (!node || node->disabled) return ERROR_DEVICE_NOT_CONNECTED;
    const model::VolumeRow* volume = nullptr;
    if (!volumeName_.empty()) {
        volume = snapshot.ByName(text::ToUtf16(volumeName_));
        if (!volume) return ERROR_DEVICE_NOT_CONNECTED;
    }
    // A storage handle of 0 means the node is not a storage device.
    const model::NodeRow* storage = storageNode_ ? snapshot.Node(storageNode_) : nullptr;
    if (!storage) return ERROR_INVALID_FUNCTION;
    // A null output buffer is accepted only with size 0, and the handlers then report the buffer
    // as too small.
    if (!out && outSize) return ERROR_INVALID_PARAMETER;
    switch (code) {
        case IOCTL_STORAGE_GET_DEVICE_NUMBER:
            return DeviceNumber(*storage, volume, out, outSize, returned);
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
            return DiskExtents(*storage, volume, out, outSize, returned);
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return DeviceDescriptor(*storage, in, inSize, out, outSize, returned);
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

}  // namespace plat::volume
