/*
 * Builds a portable device from its setup properties. ParseDeviceInfo fills the ids and names,
 * then runs IsDeviceOfClass again once the vendor id is known, because the Apple rule needs it.
 * Apple's vendor id also picks the handheld type by product id. The service and the words in the
 * device id pick the control mode.
 */
#include "kavservicedll/devices/classes/WpdDevice.h"

#include <string>

#include "kavservicedll/devices/AppleDeviceTypes.h"
#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "platform/text.h"

namespace setup = plat::setup;
using plat::text::EqualsNoCaseAscii;

namespace {

constexpr std::uint32_t kAppleVendorId = 0x05AC;

bool ContainsNoCase(std::string_view text, std::string_view part) {
    for (size_t at = 0; at + part.size() <= text.size(); ++at)
        if (StartsWithNoCase(text.substr(at), part)) return true;
    return false;
}

}  // namespace

bool WpdDevice::ParseDeviceInfo(const setup::DeviceInfoSet& set,
                                const setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    if (!IsDeviceOfClass()) return false;
    UsbIdParts parts;
    SplitUsbIdAtBackslash(m_szDeviceId, parts);
    m_dwVid = parts.vid;
    m_dwPid = parts.pid;
    m_szSerialNo = parts.serial;
    // An '&' in the serial marks one the port made up; the composite parent's serial replaces it,
    // and only a serial that still holds '&' is trimmed.
    if (m_szSerialNo.find('&') != std::string::npos) {
        FindCompositeParentSerial();
        if (m_szSerialNo.find('&') != std::string::npos) m_szSerialNo = TrimSerial(m_szSerialNo);
    }
    if (m_dwVid == 0) return false;
    NamesFromDatabase(set, element, true);
    // The vendor id is known only now: an Apple device below Apple's driver is not taken.
    return IsDeviceOfClass();
}

DeviceType WpdDevice::GetDeviceType() const {
    return m_dwVid == kAppleVendorId ? AppleDeviceType(m_dwPid) : device_type::kWindowsPortable;
}

ControlMode WpdDevice::GetControlMode() const {
    const bool storage =
        ContainsNoCase(m_szDeviceId, "STORAGE") || ContainsNoCase(m_szDeviceId, "VOLUME");
    // && binds before ?:, so only a WUDFRd node whose id holds STORAGE or VOLUME gets the volume
    // filter.
    return EqualsNoCaseAscii(m_szService, "WUDFRd") && storage ? ControlMode::VolumeFilter
                                                               : ControlMode::Driver;
}

bool WpdDevice::IsDeviceOfClass() const {
    if (m_szDeviceId.size() < 24 ||
        !EqualsAnyNoCase(m_szService, {"WpdUsb", "WUDFRd", "WUDFWpdMtp"}))
        return false;
    if (m_dwVid != kAppleVendorId) return true;
    // A parent that cannot be read leaves an Apple device taken.
    setup::DEVINST parent = 0;
    return setup::CM_Get_Parent(parent, m_dwDevInst) != setup::CR_SUCCESS ||
           !StartsWithNoCase(NodeService(parent), "USBAAPL");
}
