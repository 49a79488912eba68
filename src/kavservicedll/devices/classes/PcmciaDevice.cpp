/*
 * Recognizes PCMCIA-class controllers with a strict PCI vendor and device id, requiring both ids
 * to be nonzero. Each is named by the instance part of its id. A PCI instance part that contains
 * '&' has the computer identifier appended.
 */
#include "kavservicedll/devices/classes/PcmciaDevice.h"

#include <string_view>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/devices/DeviceIdParsing.h"

PcmciaDevice::PcmciaDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {
    m_connectionMode = ConnectionMode::Internal;
}

bool PcmciaDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                   const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    if (!IsDeviceOfClass()) return false;
    const std::string_view id = m_szDeviceId;
    ReadFixedPlaceIds(id, m_dwVid, m_dwPid);
    if (m_dwVid == 0 || m_dwPid == 0) return false;
    m_szSerialNo = BackslashComponent(id, 2);
    // Under PCI, the instance 3&1A&0&58 becomes 3&1A&0&58_ followed by the computer identifier.
    // The '&' are kept here.
    if (m_szEnumerator == "PCI" && m_szSerialNo.find('&') != std::string::npos)
        m_szSerialNo += "_" + ApplicationSettings::Instance().ComputerIdentifier();
    StandardNames(set, element);
    return true;
}

bool PcmciaDevice::IsDeviceOfClass() const {
    // The class must be exactly PCMCIA, case included.
    return m_szDeviceId.size() > 22 && m_szClass == "PCMCIA" && StrictVenDevId(m_szDeviceId);
}
