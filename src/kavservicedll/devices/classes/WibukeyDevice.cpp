/*
 * Recognises a WIBU-KEY dongle by its Wibukey or Wibukey2 service and a device id of at least 23
 * characters, and parses vendor id, product id and trimmed serial from its USB id, refusing a zero
 * id.
 */
#include "kavservicedll/devices/classes/WibukeyDevice.h"

#include "kavservicedll/devices/DeviceIdParsing.h"

bool WibukeyDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                    const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    UsbIdParts parts;
    if (!SplitUsbIdAtBackslash(m_szDeviceId, parts) || parts.vid == 0 || parts.pid == 0)
        return false;
    m_dwVid = parts.vid;
    m_dwPid = parts.pid;
    m_szSerialNo = TrimSerial(parts.serial);
    NamesFromDatabase(set, element, true);
    return true;
}

bool WibukeyDevice::IsDeviceOfClass() const {
    return m_szDeviceId.size() >= 23 && EqualsAnyNoCase(m_szService, {"Wibukey2", "Wibukey"});
}
