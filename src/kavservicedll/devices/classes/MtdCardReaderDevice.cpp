/*
 * Recognizes built-in MTD-class readers with a strict PCI vendor and device id, requiring both ids
 * to be nonzero. The serial is the instance part unchanged, and the class name is compared
 * case-sensitively.
 */
#include "kavservicedll/devices/classes/MtdCardReaderDevice.h"

#include <string_view>

#include "kavservicedll/devices/DeviceIdParsing.h"

MtdCardReaderDevice::MtdCardReaderDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {
    m_connectionMode = ConnectionMode::Internal;
}

bool MtdCardReaderDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                          const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    if (!IsDeviceOfClass()) return false;
    const std::string_view id = m_szDeviceId;
    ReadFixedPlaceIds(id, m_dwVid, m_dwPid);
    if (m_dwVid == 0 || m_dwPid == 0) return false;
    // Unlike the other readers, this serial keeps any '&' in the instance part.
    m_szSerialNo = BackslashComponent(id, 2);
    StandardNames(set, element);
    return true;
}

bool MtdCardReaderDevice::IsDeviceOfClass() const {
    return m_szDeviceId.size() > 19 && m_szClass == "MTD" && StrictVenDevId(m_szDeviceId);
}
