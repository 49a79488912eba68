/*
 * Recognizes SBP-2 nodes and names each by the instance part of its device id. Vendor and product
 * ids are left at zero.
 */
#include "kavservicedll/devices/classes/FireWireStorageDevice.h"

#include <string_view>

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "platform/text.h"

bool FireWireStorageDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                            const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    NamesFromSetup(set, element, false);
    // The id is uppercased before the class check and before the serial is taken from it, so the
    // serial does not depend on how the id is cased.
    m_szDeviceId = UpperCased(m_szDeviceId);
    if (m_szDeviceId.empty() || !IsDeviceOfClass()) return false;
    // For an id of SBP2\X&Y\0123ABCD the serial becomes SBP2_0123ABCD. An id with no third
    // component fails.
    const std::string_view unit = BackslashComponent(m_szDeviceId, 2);
    if (unit.empty()) return false;
    m_szSerialNo = "SBP2_" + std::string(unit);
    m_dwVid = 0;
    m_dwPid = 0;
    return true;
}

bool FireWireStorageDevice::IsDeviceOfClass() const {
    return m_szDeviceId.size() > 4 && CountOf(m_szDeviceId, '\\') >= 2 &&
           plat::text::EqualsNoCaseAscii(m_szClass, "SBP2");
}
