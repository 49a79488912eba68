#include "kavservicedll/devices/classes/TeensyDevice.h"

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/VendorSetupClasses.h"

namespace {

// The boards' makers: Atmel's vendor id under libusb, PJRC's (Teensy) under HID.
constexpr std::uint32_t kAtmelVendorId = 0x03EB;
constexpr std::uint32_t kPjrcVendorId = 0x16C0;

}  // namespace

bool TeensyDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                   const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    // A HID collection with a function driver is a keyboard, mouse or the like; only a board
    // runs with none, or under the generic drivers.
    if (!m_szService.empty() && m_szService != "libusb0" &&
        !(m_szService == "WinUSB" && m_szClass == "AndroidUsbDeviceClass"))
        return false;
    if (m_szHardwareID.find("HID_DEVICE_SYSTEM_") != std::string::npos) return false;

    UsbIdParts parts;
    SplitUsbIdAtBackslash(m_szDeviceId, parts);
    if (parts.vid == 0 || parts.pid == 0) return false;
    m_dwVid = parts.vid;
    m_dwPid = parts.pid;
    m_szSerialNo = parts.serial;
    if (m_Guid == vendor_setup_class::kLibUsbClass && m_dwVid != kAtmelVendorId) return false;
    if (m_Guid == plat::guids::GUID_DEVCLASS_HIDCLASS && m_dwVid != kPjrcVendorId) return false;
    if (m_Guid == vendor_setup_class::kAndroidUsbClass) FindCompositeParentSerial();
    m_szSerialNo = TrimSerial(m_szSerialNo);
    NamesFromDatabase(set, element, true);
    return true;
}
