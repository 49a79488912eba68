/*
 * Recognizes drives enumerated by FDC and names each by its instance part. Such drives have no ids
 * and are marked internal when constructed.
 */
#include "kavservicedll/devices/classes/FloppyDevice.h"

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "platform/text.h"

using plat::text::EqualsNoCaseAscii;

FloppyDevice::FloppyDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {
    m_connectionMode = ConnectionMode::Internal;
}

bool FloppyDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                   const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    // The enumerator is checked before the serial or names are built, so any element that is not
    // on FDC fails early.
    if (!EqualsNoCaseAscii(m_szEnumerator, "FDC")) return false;
    // The instance part 5&1A2B&0&0 gives FDC_5_1A2B_0_0. An empty serial is then rejected by the
    // final class check.
    m_szSerialNo = "FDC_" + Replaced(BackslashComponent(m_szDeviceId, 2), '&', '_');
    NamesFromSetup(set, element, false);
    return IsDeviceOfClass();
}

bool FloppyDevice::IsDeviceOfClass() const {
    return m_szDeviceId.size() > 4 && CountOf(m_szDeviceId, '\\') >= 2 && !m_szSerialNo.empty() &&
           EqualsNoCaseAscii(m_szEnumerator, "FDC") && EqualsNoCaseAscii(m_szService, "flpydisk") &&
           EqualsNoCaseAscii(m_szClass, "FloppyDisk");
}
