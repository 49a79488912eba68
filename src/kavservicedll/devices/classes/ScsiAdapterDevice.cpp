/*
 * Recognises SCSIAdapter-class adapters with a disk below them as USB storage or as card readers,
 * depending on the USB flag. The flag comes from the constructor, or ParseDeviceInfo sets it when
 * the id splits only at a backslash. IsDeviceOfClass accepts a PCI-style id unless its vendor is
 * in the controller-maker list, or else a USB-style id. ParseDeviceInfo also turns away the RAID
 * and disk controller services, and, for non-USB adapters, descriptions containing controller
 * words. RefreshNonPersistentData copies the flag from a twin of the same class.
 */
#include "kavservicedll/devices/classes/ScsiAdapterDevice.h"

#include <string>
#include <string_view>

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"

namespace {

// RAID and disk controller drivers: the disks behind them are the computer's own.
constexpr std::string_view kControllerServices[] = {"symmpi",  "LSI_SAS", "iaStor",
                                                    "iaStorV", "nvstor",  "3wareDrv"};
// Words of the descriptions of disk controllers, as opposed to card readers.
constexpr std::string_view kControllerWords[] = {"raid", "ata", "scsi", "adapter", "gigabyte"};
// Makers of disk and RAID controllers (LSI, QLogic, Silicon Image, VIA, Marvell, ...).
constexpr std::uint32_t kControllerVendors[] = {0x1000, 0x1077, 0x1095, 0x1106, 0x11AB,
                                                0x1283, 0x13C1, 0x197B, 0x1B4B, 0x8086,
                                                0x9005, 0x0BDA, 0x0E11};

// The match is exact and case-sensitive: "LSI_SAS" matches, but "lsi_sas" does not.
bool IsControllerService(std::string_view service) {
    for (const std::string_view controller : kControllerServices)
        if (service == controller) return true;
    return false;
}

// Lowercases only ASCII A–Z, then searches for each word as a substring. "Generic SATA Port"
// becomes "generic sata port", which contains "ata", so the result is true.
bool DescribesController(std::string_view description) {
    std::string lower(description);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const std::string_view word : kControllerWords)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

bool IsControllerVendor(std::uint32_t vendorId) {
    for (const std::uint32_t vendor : kControllerVendors)
        if (vendorId == vendor) return true;
    return false;
}

}  // namespace

ScsiAdapterDevice::ScsiAdapterDevice(const plat::GUID& classGuid, bool usb)
    : DeviceObject(classGuid), m_usb(usb) {
    // Every adapter starts as internally connected, before any parsing.
    m_connectionMode = ConnectionMode::Internal;
}

bool ScsiAdapterDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                        const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    // IsDeviceOfClass runs here with the USB flag as the constructor set it, so a flag set further
    // down does not affect this check.
    if (IsControllerService(m_szService) || !IsDeviceOfClass()) return false;
    UsbIdParts parts;
    // The ampersand split is tried first. Only when it fails and the backslash split succeeds is
    // the flag set. The flag is never cleared here, so a constructor's true survives.
    if (!SplitUsbIdAtAmpersand(m_szDeviceId, parts)) {
        if (!SplitUsbIdAtBackslash(m_szDeviceId, parts)) return false;
        m_usb = true;
    }
    m_dwVid = parts.vid;
    m_dwPid = parts.pid;
    m_szSerialNo = parts.serial;
    // The description test applies only to non-USB adapters: a PCI card reader whose description
    // reads like a controller is dropped.
    if (!m_usb && DescribesController(m_szDescription)) return false;
    NamesFromDatabase(set, element, false);
    return true;
}

DeviceType ScsiAdapterDevice::GetDeviceType() const {
    return m_usb ? device_type::kUsbStorage : device_type::kCardReaderScsi;
}

bool ScsiAdapterDevice::RefreshNonPersistentData(const DeviceObject& other) {
    if (!DeviceObject::RefreshNonPersistentData(other)) return false;
    // If the other object is of another class, the flag stays as it is and the call still returns
    // true.
    if (const auto* twin = dynamic_cast<const ScsiAdapterDevice*>(&other)) m_usb = twin->m_usb;
    return true;
}

bool ScsiAdapterDevice::IsDeviceOfClass() const {
    const std::string_view id = m_szDeviceId;
    // With the USB flag set, the id must also be longer than 22 characters and match the USB
    // vendor/product pattern.
    if (m_usb && !(id.size() > 22 && VidPidPattern(id, false))) return false;
    if (m_szClass != "SCSIAdapter") return false;
    if (VenDevPattern(id)) {
        // The hex digits starting at offset 8 are read as the vendor id.
        if (IsControllerVendor(LeadingHex(id.substr(8)))) return false;
    } else if (!(id.size() >= 23 && VidPidPattern(id, false))) {
        return false;
    }
    return HasDiskBelow(m_dwDevInst);
}
