// The diagnostic dumps of the volume map.
#include <iomanip>
#include <string>

#include "kavservicedll/kavfilter/user/usblight/UsbEnumerator.h"
#include "platform/text.h"
#include "platform/volume.h"

namespace usb_light {
namespace {

namespace guids = plat::guids;
using plat::text::ToUtf8;

// Streaming an Indent writes that many spaces, so each dump line can put its nesting depth inline.
struct Indent {
    int spaces;
};
std::ostream& operator<<(std::ostream& out, Indent indent) {
    return out << std::string(static_cast<size_t>(indent.spaces), ' ');
}

// Searches the table in order for the setup class GUID; a GUID not among the seven listed gives
// "unknown".
const char* ClassName(const plat::GUID& g) {
    struct Known {
        const plat::GUID& guid;
        const char* name;
    };
    static const Known known[] = {
        {guids::GUID_DEVCLASS_USB, "USB"},
        {guids::GUID_DEVCLASS_HDC, "HDC"},
        {guids::GUID_DEVCLASS_SCSIADAPTER, "SCSIAdapter"},
        {guids::GUID_DEVCLASS_DISKDRIVE, "DiskDrive"},
        {guids::GUID_DEVCLASS_CDROM, "CDROM"},
        {guids::GUID_DEVCLASS_FLOPPYDISK, "FloppyDisk"},
        {guids::GUID_DEVCLASS_VOLUME, "Volume"},
    };
    for (const Known& k : known)
        if (k.guid == g) return k.name;
    return "unknown";
}

// The same lookup for interface classes; a GUID other than the five compared gives "unknown".
const char* InterfaceName(const plat::GUID& g) {
    if (g == guids::GUID_DEVINTERFACE_USB_DEVICE) return "GUID_DEVINTERFACE_USB_DEVICE";
    if (g == guids::GUID_DEVINTERFACE_DISK) return "GUID_DEVINTERFACE_DISK";
    if (g == guids::GUID_DEVINTERFACE_CDROM) return "GUID_DEVINTERFACE_CDROM";
    if (g == guids::GUID_DEVINTERFACE_FLOPPY) return "GUID_DEVINTERFACE_FLOPPY";
    if (g == guids::GUID_DEVINTERFACE_VOLUME) return "GUID_DEVINTERFACE_VOLUME";
    return "unknown";
}

// Matches the whole flags value, not single bits, so a value with two flags set (active and
// default together) prints "Unknown value".
const char* FlagsText(plat::DWORD flags) {
    switch (flags) {
        case plat::setup::SPINT_ACTIVE:
            return "The device is active.";
        case plat::setup::SPINT_DEFAULT:
            return "The device is the default device.";
        case plat::setup::SPINT_REMOVED:
            return "The device has been removed.";
        default:
            return "Unknown value";
    }
}

// Uses the drive type as an index into the names; a type of 7 or more prints DRIVE_UNKNOWN, the
// same text as type 0.
const char* DriveTypeName(plat::DWORD type) {
    static const char* const names[] = {"DRIVE_UNKNOWN", "DRIVE_NO_ROOT_DIR", "DRIVE_REMOVABLE",
                                        "DRIVE_FIXED",   "DRIVE_REMOTE",      "DRIVE_CDROM",
                                        "DRIVE_RAMDISK"};
    return type < std::size(names) ? names[type] : "DRIVE_UNKNOWN";
}

// Prints one line per field, each preceded by `indent` spaces; the volume name is printed under
// two labels.
void DumpVolume(std::ostream& out, const VolumeInfo& v, int indent) {
    const Indent i{indent};
    out << i << "Volume: " << ToUtf8(v.volumeName) << "\n"
        << i << "Device Number (index in interface): " << v.deviceNumber << "\n"
        << i << "Drive Letter: " << ToUtf8(v.mountPath) << "\n"
        << i << "Dos Device Name: " << ToUtf8(v.dosDeviceName) << "\n"
        << i << "Volume Name: " << ToUtf8(v.volumeName) << "\n"
        << i << "DriveType: " << DriveTypeName(v.driveType) << "\n"
        << i << "StorInterfaceClassGuid: " << ToUtf8(plat::GuidToString(v.storInterfaceClass))
        << "\t(iface=" << InterfaceName(v.storInterfaceClass) << ")\n"
        << i << "Total Bytes: " << v.totalBytes << "\n"
        << i << "Free Bytes: " << v.freeBytes << "\n";
}

// Prints the node's fields at `indent`; the interface class and flags lines appear only for nodes
// met as device interfaces.
void DumpNode(std::ostream& out, const DeviceNodeInfo& n, int indent) {
    const Indent i{indent};
    out << i << "DevInst: " << n.devInst << "\n"
        << i << "DevInstParent: " << n.parent << "\n"
        << i << "DevicePath: " << ToUtf8(n.devicePath) << "\n"
        << i << "DeviceDescription: " << ToUtf8(n.description) << "\n"
        << i << "FriendlyName: " << ToUtf8(n.friendlyName) << "\n"
        << i << "LocationInformation: " << ToUtf8(n.location) << "\n"
        << i << "PDOName: " << ToUtf8(n.pdoName) << "\n"
        << i << ToUtf8(plat::GuidToString(n.classGuid)) << "\t(class=" << ClassName(n.classGuid)
        << ")\n";
    if (n.fromInterface)
        out << i << "InterfaceClassGuid: " << ToUtf8(plat::GuidToString(n.interfaceClassGuid))
            << "\t(iface=" << InterfaceName(n.interfaceClassGuid) << ")\n"
            << i << "Interface Flags: " << FlagsText(n.interfaceFlags) << "\n";
    out << i << "Connectivity Subtree:\n";
    // Each subtree node is indented 10 more spaces per depth level plus one level: at indent 0 the
    // root (depth 0) starts at column 10 and a depth-1 child at column 20.
    for (const SubtreeNode& s : n.subtree)
        out << Indent{indent + 10 * (s.depth + 1)} << "DevInst: " << s.devInst
            << "(DevInstId: " << ToUtf8(s.instanceId) << ")\n";
}

}  // namespace

// Prints a three-level tree: each hardware entry at column 0, its storage functions at column 20,
// and each function's attached volumes at column 30.
void UsbEnumerator::DumpDevices(std::ostream& out) const {
    for (const DeviceNodeInfo& entry : entries_) {
        DumpNode(out, entry, 0);
        // Switches the stream to upper-case hex with zero fill for VID and PID, so a VID of 0x781
        // prints as 0x0781. The width applies to one value only, so it is set again for the PID.
        // Decimal and space fill are restored afterwards, so later numbers such as DevInst print
        // in decimal.
        out << std::hex << std::uppercase << "VID: 0x" << std::setw(4) << std::setfill('0')
            << entry.vid << "\nPID: 0x" << std::setw(4) << entry.pid << std::dec << std::nouppercase
            << std::setfill(' ') << "\nSerial: " << ToUtf8(entry.serial) << "\n";
        for (const DeviceNodeInfo& function : entry.children) {
            out << "USBSTOR:\n";
            DumpNode(out, function, 20);
            out << Indent{20} << "Product Name: " << function.productText << "\n"
                << Indent{20} << "Vendor Name: " << function.vendorText << "\n"
                << Indent{20} << "Serial: " << function.serialText << "\n";
            // A function's own matched volume is printed before the volumes attached below it.
            if (function.volume) DumpVolume(out, *function.volume, 20);
            for (const DeviceNodeInfo& volume : function.children) {
                out << "VOLUME: \n";
                DumpNode(out, volume, 30);
                // A volume entry with no matching volume in the map prints its stored text
                // instead.
                if (volume.volume)
                    DumpVolume(out, *volume.volume, 30);
                else
                    out << Indent{30} << volume.volumeText << "\n";
            }
        }
        out << "\n";
    }
}

// Walks the map in key order, so volumes appear sorted by volume name.
void UsbEnumerator::DumpVolumes(std::ostream& out) const {
    for (const auto& [name, volume] : volumes_) {
        DumpVolume(out, volume, 0);
        out << "\n";
    }
}

}  // namespace usb_light
