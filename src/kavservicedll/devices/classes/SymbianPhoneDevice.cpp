#include "kavservicedll/devices/classes/SymbianPhoneDevice.h"

#include <string_view>

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "platform/text.h"

namespace setup = plat::setup;

bool SymbianPhoneDevice::ParseDeviceInfo(const setup::DeviceInfoSet& set,
                                         const setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    if (!IsDeviceOfClass()) return false;
    const std::string_view id = m_szDeviceId;
    ReadFixedPlaceIds(id, m_dwVid, m_dwPid);
    if (m_dwVid == 0 || m_dwPid == 0) return false;
    m_szSerialNo = id.substr(22);
    ReadDeviceProperty(set, element, setup::SPDRP_MFG, m_szVendorName);
    m_szProductName.clear();
    return true;
}

// The phone's own node: its parent driver's service, on the USB bus with a device id of its own
// (the functions below it carry other enumerators).
bool SymbianPhoneDevice::IsDeviceOfClass() const {
    const bool nokiaService = m_szService.find("Nokia USB Phone") != std::string::npos ||
                              plat::text::EqualsNoCaseAscii(m_szService, "nmwcd");
    return nokiaService && m_szClass == "Wireless Communication Devices" &&
           plat::text::EqualsNoCaseAscii(m_szEnumerator, "USB") && StrictUsbId(m_szDeviceId);
}
