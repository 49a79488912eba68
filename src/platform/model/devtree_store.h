// The model's device tree, row by row: device nodes, their interfaces and the volumes on
// them. Read by the setup and volume areas, written by machine init and the device simulator.
// Every function works on a connection the caller holds through model::WithDb, so that a
// device and its volumes change in one transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

struct sqlite3;

namespace plat::model {

inline constexpr DWORD kRootHandle = 1;
inline constexpr std::string_view kRootInstanceId = "HTREE\\ROOT\\0";

enum class StorageKind : int { None = 0, Disk = 1, CdRom = 2, Floppy = 3 };

// What a storage function node answers to storage queries: its number among the disks (or
// CD-ROM drives, or floppies) and its device descriptor.
struct StorageInfo {
    StorageKind kind = StorageKind::None;
    int number = -1;
    std::string vendor, product, revision, serial;
    DWORD busType = 0;  // STORAGE_BUS_TYPE: 7 USB, 11 SATA ...
    bool removable = false;
};

struct NodeRow {
    DWORD handle = 0;
    std::string instanceId;
    DWORD parent = 0;       // 0 for the root only
    std::string classGuid;  // "{36FC9E60-C465-11CF-8056-444553540000}" or empty
    std::string className;
    std::string service;
    std::vector<std::string> hardwareIds, compatibleIds;
    std::string description, friendlyName, manufacturer, location, pdoName;
    std::vector<std::string> upperFilters, lowerFilters;
    DWORD capabilities = 0;  // CM_DEVCAP_*
    DWORD problem = 0;
    bool disabled = false;
    bool needsRestart = false;
    bool plugged = false;  // top node of a device the simulator plugged
    StorageInfo storage;
};

struct InterfaceRow {
    std::string symbolicLink;  // "\\?\USBSTOR#Disk&...#{53f56307-...}"
    std::string classGuid;     // upper-case braced form
    DWORD node = 0;
};

struct VolumeRow {
    std::string name;  // "\\?\Volume{GUID}\"
    DWORD storageNode = 0;
    DWORD volumeNode = 0;  // the STORAGE\Volume node, or the CD-ROM/floppy node itself
    DWORD partitionNumber = 0;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    DWORD driveType = 0;     // 2 removable, 3 fixed, 5 CD-ROM
    std::string letter;      // "E", empty when the volume has no drive letter
    std::string dosDevice;   // "\Device\HarddiskVolume5"
    std::string fileSystem;  // empty while the drive holds no medium
    std::string label;
    DWORD serialNumber = 0;
    std::string backing;  // folder relative to the model root ("media/<id>", "drive_c")
    bool system = false;
};

// The node with this handle; ERROR_FILE_NOT_FOUND when there is none.
WinError ReadNode(sqlite3* db, DWORD handle, NodeRow& row);
// The node with this instance id (compared without regard to case).
WinError FindNode(sqlite3* db, std::string_view instanceId, NodeRow& row);
// Every node, by handle: parents before their children.
WinError ReadNodes(sqlite3* db, std::vector<NodeRow>& rows);
// Handles of a node's children, in the order they were added.
WinError ReadChildren(sqlite3* db, DWORD parent, std::vector<DWORD>& handles);
// Adds the node and sets row.handle; ERROR_ALREADY_EXISTS when the instance id (or the storage
// number) is taken.
WinError InsertNode(sqlite3* db, NodeRow& row);

WinError ReadInterfaces(sqlite3* db, std::vector<InterfaceRow>& rows);
WinError InsertInterface(sqlite3* db, const InterfaceRow& row);

// Volumes in the order they were mounted.
WinError ReadVolumes(sqlite3* db, std::vector<VolumeRow>& rows);
// ERROR_ALREADY_EXISTS when the name, the letter or the DOS device name is taken.
WinError InsertVolume(sqlite3* db, const VolumeRow& row);

// Every node and every volume, read in one transaction so that the two agree; with `parked`,
// the parked volumes too.
WinError ReadDeviceTree(std::vector<NodeRow>& nodes, std::vector<VolumeRow>& volumes,
                        std::vector<VolumeRow>* parked = nullptr);

// The node and all its descendants, the node first.
WinError ReadSubtree(sqlite3* db, DWORD top, std::vector<DWORD>& handles);
// Removes the node, its descendants, their interfaces and every volume on them (parked too).
WinError DeleteSubtree(sqlite3* db, DWORD top);

// Volumes of disabled devices are parked: out of the volume table, so no volume function and
// no drive letter sees them, but kept with their letter for the enable that brings them back.
WinError ParkVolume(sqlite3* db, std::string_view name);
WinError ReadParkedVolumes(sqlite3* db, std::vector<VolumeRow>& rows);
// Moves a parked volume back as `row` (its letter or DOS device name may have changed).
WinError UnparkVolume(sqlite3* db, const VolumeRow& row);

// Every class-installer property change made on a node, in order, as Windows' setup log keeps
// them: the state change (DICS_*) and the scope (DICS_FLAG_*).
struct PropertyChangeRow {
    DWORD stateChange = 0;
    DWORD scope = 0;
};
WinError RecordPropertyChange(sqlite3* db, DWORD handle, const PropertyChangeRow& row);
WinError ReadPropertyChanges(sqlite3* db, DWORD handle, std::vector<PropertyChangeRow>& rows);
// Sets the node's disabled state.
WinError SetNodeDisabled(sqlite3* db, DWORD handle, bool disabled);

// The symbolic link of an interface of the node: "\\?\" + the instance id with '\' turned into
// '#', then '#' and the interface class in lower case.
std::string InterfacePath(std::string_view instanceId, std::string_view interfaceClassGuid);

}  // namespace plat::model
