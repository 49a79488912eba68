/*
 * Reads the model's device tree into the volume descriptions the driver and the mounts work with.
 * Each pass takes one snapshot of the nodes and the volumes. It skips a volume whose storage node
 * or volume node is missing or disabled. From the storage node it derives the native device name
 * and the storage facts a filter would query. It also derives the mount point, the relative letter
 * target used when unfiltered, and the backing folder. FindModelVolume matches a request name
 * against each description in turn and stops at the first match.
 */
#include "kavservicedll/kavfilter/sys/daemon/ModelVolumes.h"

#include <map>

#include "platform/model/devtree_store.h"
#include "platform/model/drive_links.h"
#include "platform/model/model.h"
#include "platform/text.h"

namespace kavflt {

namespace {

namespace model = plat::model;
using plat::text::EqualsNoCase;
using plat::text::ToUtf16;

std::u16string StorageDeviceName(const model::StorageInfo& storage) {
    const std::string number = std::to_string(storage.number);
    switch (storage.kind) {
        case model::StorageKind::CdRom:
            return ToUtf16("\\Device\\CdRom" + number);
        case model::StorageKind::Floppy:
            return ToUtf16("\\Device\\Floppy" + number);
        default:
            // Both numbers come from the same storage number, so disk 2 gives
            // "\Device\Harddisk2\DR2".
            return ToUtf16("\\Device\\Harddisk" + number + "\\DR" + number);
    }
}

// A simulator-plugged device sits on a bus that enumerated it (USB, 1394 ...), as do all its
// functions below it; built-in devices of the workstation are root-enumerated here.
bool BusEnumerated(const std::map<plat::DWORD, const model::NodeRow*>& nodes, plat::DWORD handle) {
    // The walk climbs parent links from the storage node until one is marked plugged. The 64-step
    // cap ends it on a cycle in the parents. A handle missing from the snapshot, or reaching the
    // root (0), counts as built-in.
    for (int depth = 0; handle != 0 && depth < 64; ++depth) {
        const auto it = nodes.find(handle);
        if (it == nodes.end()) return false;
        if (it->second->plugged) return true;
        handle = it->second->parent;
    }
    return false;
}

StorageFacts FactsOf(const model::NodeRow& storage, const model::VolumeRow& volume, bool plugged) {
    StorageFacts facts;
    const model::StorageInfo& info = storage.storage;
    facts.systemPartition = volume.system;
    facts.busEnumerated = plugged;
    facts.busType = info.busType;
    facts.removableMedia = info.removable;
    // Either of these file systems marks the volume as holding CD-ROM media, whatever its device
    // kind.
    facts.cdromFileSystem = volume.fileSystem == "CDFS" || volume.fileSystem == "UDF";
    switch (info.kind) {
        case model::StorageKind::CdRom:
            facts.deviceType = FILE_DEVICE_CD_ROM;
            facts.removableMediaCharacteristic = true;
            break;
        case model::StorageKind::Floppy:
            // A floppy drive is a disk with the floppy characteristic that knows no storage
            // property query.
            facts.deviceType = FILE_DEVICE_DISK;
            facts.floppyCharacteristic = true;
            facts.removableMediaCharacteristic = true;
            facts.propertyQueryAnswered = false;
            break;
        default:
            facts.deviceType = FILE_DEVICE_DISK;
            // On an ordinary disk, the removable characteristic follows the storage's removable
            // flag. CD-ROM and floppy drives always carry it.
            facts.removableMediaCharacteristic = info.removable;
            break;
    }
    return facts;
}

ModelVolume Describe(const model::VolumeRow& row, const model::NodeRow& storage, bool plugged) {
    ModelVolume volume;
    volume.identity.volumeName = ToUtf16(row.name);
    if (row.letter.size() == 1) {
        // OR-ing 0x20 lower-cases an ASCII letter, so "E" becomes 'e'. The DOS name is built back
        // in upper case as "E:\".
        volume.letter = static_cast<char>(row.letter[0] | 0x20);
        volume.identity.dosName = {static_cast<char16_t>(volume.letter - 'a' + 'A'), u':', u'\\'};
    }
    volume.identity.storageDeviceName = StorageDeviceName(storage.storage);
    volume.identity.storage = FactsOf(storage, row, plugged);
    volume.mountPoint = model::FilterMountPoint(row.name);
    // The same target the model's own letter upkeep writes, so that both agree on it.
    volume.backingLink =
        std::filesystem::path("..") / (row.backing.empty() ? "media/.no-medium" : row.backing);
    // The backing folder is set only when there is both a backing path and a file system; a drive
    // with no medium is seen as an empty backingFolder.
    if (!row.backing.empty() && !row.fileSystem.empty())
        volume.backingFolder = model::Root() / row.backing;
    return volume;
}

std::u16string_view WithoutPrefix(std::u16string_view name) {
    // The prefixes are tried in order without regard to case, and only the first match is removed,
    // so "\\.\E:" becomes "E:".
    for (std::u16string_view prefix : {u"\\\\?\\", u"\\\\.\\", u"\\??\\", u"\\DosDevices\\"}) {
        if (name.size() >= prefix.size() && EqualsNoCase(name.substr(0, prefix.size()), prefix))
            return name.substr(prefix.size());
    }
    return name;
}

std::u16string_view Bare(std::u16string_view name) {
    name = WithoutPrefix(name);
    // A single trailing backslash is dropped, so "E:\" and "E:" both become "E:", and
    // "\\?\Volume{x}\" becomes "Volume{x}".
    if (!name.empty() && name.back() == u'\\') name.remove_suffix(1);
    return name;
}

bool Names(const ModelVolume& volume, const model::VolumeRow& row, std::u16string_view name) {
    const std::u16string_view bare = Bare(name);
    // A two-character name ending in ':' is taken only as a drive letter and never falls through
    // to the other forms. A volume without a letter never matches it.
    if (bare.size() == 2 && bare[1] == u':')
        return volume.letter != 0 && (bare[0] | 0x20) == volume.letter;
    // The volume's own name is stripped the same way, so its forms with and without the prefix and
    // trailing backslash all match.
    if (bare.size() > 2 && EqualsNoCase(bare, Bare(volume.identity.volumeName))) return true;
    // The native device name is compared against the request as given, not its stripped form.
    return !row.dosDevice.empty() && EqualsNoCase(name, ToUtf16(row.dosDevice));
}

struct Snapshot {
    std::vector<model::NodeRow> nodes;
    std::vector<model::VolumeRow> volumes;
};

bool ReadSnapshot(Snapshot& snapshot) {
    return model::ReadDeviceTree(snapshot.nodes, snapshot.volumes) == plat::ERROR_SUCCESS;
}

// Calls `visit` with every volume of an enabled device and its row; stops when it returns true.
template <typename Visit>
bool ForEachVolume(Visit visit) {
    Snapshot snapshot;
    if (!ReadSnapshot(snapshot)) return false;
    std::map<plat::DWORD, const model::NodeRow*> nodes;
    // The map points into snapshot.nodes, which lives until this function returns, so the pointers
    // stay valid for every visit.
    for (const model::NodeRow& node : snapshot.nodes) nodes[node.handle] = &node;
    for (const model::VolumeRow& row : snapshot.volumes) {
        const auto storage = nodes.find(row.storageNode);
        const auto volumeNode = nodes.find(row.volumeNode);
        // A disabled storage device takes its volumes with it.
        if (storage == nodes.end() || volumeNode == nodes.end() || storage->second->disabled ||
            volumeNode->second->disabled)
            continue;
        // Describe runs before visit, so the visitor receives a finished description it may move
        // from.
        if (visit(Describe(row, *storage->second, BusEnumerated(nodes, row.storageNode)), row))
            break;
    }
    // True only means the model could be read; it says nothing of whether any volume was visited
    // or matched.
    return true;
}

}  // namespace

bool ReadModelVolumes(std::vector<ModelVolume>& volumes) {
    volumes.clear();
    return ForEachVolume([&](ModelVolume&& volume, const model::VolumeRow&) {
        volumes.push_back(std::move(volume));
        return false;
    });
}

NTSTATUS FindModelVolume(const std::u16string& name, ModelVolume& volume) {
    bool found = false;
    ForEachVolume([&](ModelVolume&& candidate, const model::VolumeRow& row) {
        if (!Names(candidate, row, name)) return false;
        volume = std::move(candidate);
        found = true;
        return true;
    });
    // A match without a medium is still copied into `volume`, so the caller gets its description
    // together with STATUS_NO_MEDIA_IN_DEVICE.
    if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
    return volume.HasMedium() ? STATUS_SUCCESS : STATUS_NO_MEDIA_IN_DEVICE;
}

}  // namespace kavflt
