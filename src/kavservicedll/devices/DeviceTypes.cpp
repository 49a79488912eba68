/*
 * Maps a device type number to its display name through a table whose slot is the number minus
 * one, so the names must stay in the order of the device_type constants.
 */
#include "kavservicedll/devices/DeviceTypes.h"

#include <array>

namespace {

// Indexed by type - 1.
constexpr std::array<const char*, 34> kNames = {
    "USB Storage Device",
    "Digital Camera",
    "SmartPhone (USB Sync)",
    "SmartPhone (Windows CE)",
    "SmartPhone (Symbian)",
    "Internal Card Reader",
    "PCMCIA Device",
    "FireWire Bus",
    "ZIP Drive",
    "Internal CD or DVD RW",
    "Internal Floppy Drive",
    "Card Reader Device (MTD)",
    "Card Reader Device (SCSI)",
    "Windows Portable Device",
    "Mobile Phones (Sony Ericsson, etc.)",
    "Local Printers",
    "Bluetooth",
    "WiFi",
    "BlackBerry",
    "Webcam",
    "Serial Port",
    "iPhone",
    "iPad",
    "iPod",
    "Serial ATA Controller",
    "Teensy Board",
    "Linux unknown device",
    "Thunderbolt storage",
    "Network Share",
    "Infrared",
    "Parallel Port",
    "ThinClient Storage",
    "Keyboard",
    "USB Network Card",
};

}  // namespace

const char* DeviceTypeName(DeviceType type) {
    // Zero is caught before the subtraction, which would wrap the unsigned index; 35 and up fall
    // past the table.
    if (type < 1 || type > kNames.size()) return "Unknown device";
    return kNames[type - 1];
}
