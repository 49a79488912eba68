/*
 * Recognises smart card readers by their service and records whether a disk sits below the node.
 * That record decides between volume filtering and node switching in GetControlMode, and
 * RefreshNonPersistentData carries it over from a twin. ParseDeviceInfo requires both USB ids. It
 * fills in names from the hardware name database, falling back to the Setup description and
 * manufacturer with any "maker;" prefix cut.
 */
#include "kavservicedll/devices/classes/SmartCardReaderDevice.h"

#include <string>

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "kavservicedll/devices/HardwareNames.h"

namespace setup = plat::setup;

namespace {

// "Maker;Name" (as some drivers' texts come) is cut to the name; a ';' among the last two
// characters leaves too little to be a name.
void CutAfterLastSemicolon(std::string& text) {
    // "Acme;Reader" has size 11 and ';' at index 4. Since 4+2 < 11, it becomes "Reader". With
    // "Acme;X", 4+2 = 6 is not below the size of 6, so it stays.
    const size_t at = text.rfind(';');
    if (at == std::string::npos || at + 2 >= text.size()) return;
    text.erase(0, at + 1);
}

}  // namespace

bool SmartCardReaderDevice::ParseDeviceInfo(const setup::DeviceInfoSet& set,
                                            const setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    if (!IsDeviceOfClass()) return false;
    // Read once at parse time. GetControlMode depends on it.
    m_hasDisk = HasDiskBelow(m_dwDevInst);
    UsbIdParts parts;
    // The split's result is not checked. Zero ids, as tested next, reject the node instead.
    SplitUsbIdAtBackslash(m_szDeviceId, parts);
    if (parts.vid == 0 || parts.pid == 0) return false;
    m_dwVid = parts.vid;
    m_dwPid = parts.pid;
    // A serial containing '&' is replaced by an empty one.
    m_szSerialNo = parts.serial.find('&') == std::string::npos ? parts.serial : std::string();
    HardwareNames::Instance().LookupNames(m_dwVid, m_dwPid, m_szVendorName, m_szProductName);
    CutAfterLastSemicolon(m_szDescription);
    // The description is cut before it stands in for a missing product name.
    if (m_szProductName.empty()) m_szProductName = m_szDescription;
    if (m_szVendorName.empty()) {
        ReadDeviceProperty(set, element, setup::SPDRP_MFG, m_szVendorName);
        CutAfterLastSemicolon(m_szVendorName);
    }
    return true;
}

ControlMode SmartCardReaderDevice::GetControlMode() const {
    return m_hasDisk ? ControlMode::VolumeFilter : ControlMode::Driver;
}

bool SmartCardReaderDevice::RefreshNonPersistentData(const DeviceObject& other) {
    if (!DeviceObject::RefreshNonPersistentData(other)) return false;
    // A twin of another class leaves the flag unchanged, and the call still returns true.
    if (const auto* twin = dynamic_cast<const SmartCardReaderDevice*>(&other))
        m_hasDisk = twin->m_hasDisk;
    return true;
}

bool SmartCardReaderDevice::IsDeviceOfClass() const {
    return m_szDeviceId.size() >= 6 &&
           EqualsAnyNoCase(m_szService,
                           {"cxbu0wdm", "WUDFRd", "GTwinUSB", "ACSSCR", "A38CCID", "GemCCID"});
}
