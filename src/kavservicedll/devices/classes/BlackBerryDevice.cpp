/*
 * Recognises a BlackBerry node by its RimUsb service and USB enumerator, then takes vendor id,
 * product id and serial number from its device id.
 */
#include "kavservicedll/devices/classes/BlackBerryDevice.h"

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "platform/text.h"

using plat::text::EqualsNoCaseAscii;

bool BlackBerryDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                       const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    // Both names are compared ignoring ASCII case; any other node is turned down before its id is
    // parsed.
    if (!EqualsNoCaseAscii(m_szService, "RimUsb") || !EqualsNoCaseAscii(m_szEnumerator, "USB"))
        return false;
    UsbIdParts parts;
    if (!SplitUsbIdAtBackslash(m_szDeviceId, parts)) return false;
    m_dwVid = parts.vid;
    m_dwPid = parts.pid;
    TakeSerialOrCompositeParent(parts.serial);
    StandardNames(set, element);
    return true;
}

bool BlackBerryDevice::IsDeviceOfClass() const {
    // Checks only the id's length and the service; the enumerator is checked in ParseDeviceInfo.
    return m_szDeviceId.size() > 22 && EqualsNoCaseAscii(m_szService, "RimUsb");
}
