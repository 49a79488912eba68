/*
 * Recognizes Printer-class nodes whose parent node id can be read, and names each PRN_ plus its
 * instance part with '&' changed to '_'. ParseDeviceInfo stores the parent id both in m_parentId,
 * in UTF-16, and in m_szService. ChangeDeviceStatus can then rebuild m_parentId from the service,
 * and RefreshNonPersistentData copies it from another PrinterDevice.
 */
#include "kavservicedll/devices/classes/PrinterDevice.h"

#include <string_view>

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "platform/text.h"

namespace setup = plat::setup;

namespace {

constexpr char kSerialPrefix[] = "PRN_";

}  // namespace

bool PrinterDevice::ParseDeviceInfo(const setup::DeviceInfoSet& set,
                                    const setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    NamesFromSetup(set, element, false);
    m_szDeviceId = UpperCased(m_szDeviceId);
    if (m_szDeviceId.empty()) return false;
    if (m_szFriendlyName.empty()) m_szFriendlyName = m_szDescription;
    if (m_szProductName.empty()) m_szProductName = m_szDescription;
    m_dwVid = 0;
    m_dwPid = 0;
    const std::string_view instance = BackslashComponent(m_szDeviceId, 2);
    // The instance 4&2B&0 gives PRN_4_2B_0.
    m_szSerialNo = kSerialPrefix + Replaced(instance, '&', '_');

    // Cleared first so that a failed parent lookup leaves it empty and the parse fails.
    m_parentId.clear();
    setup::DEVINST parent = 0;
    std::string parentId;
    if (setup::CM_Get_Parent(parent, m_dwDevInst) == setup::CR_SUCCESS &&
        ReadDevNodeId(parent, parentId) == setup::CR_SUCCESS) {
        m_parentId = plat::text::ToUtf16(parentId);
        // The service field is overwritten with the parent id, so for printers m_szService holds
        // the parent's id.
        m_szService = parentId;
    }
    return !instance.empty() && !m_parentId.empty();
}

bool PrinterDevice::ChangeDeviceStatus(RightWord right) {
    // When m_parentId is empty, it is rebuilt from the copy kept in m_szService.
    if (m_parentId.empty() && !m_szService.empty()) m_parentId = plat::text::ToUtf16(m_szService);
    return RequestRights(right, false);
}

bool PrinterDevice::RefreshNonPersistentData(const DeviceObject& other) {
    if (!DeviceObject::RefreshNonPersistentData(other)) return false;
    // Only another PrinterDevice supplies a parent id. For any other type just the base refresh
    // applies, and m_parentId is kept.
    if (const auto* twin = dynamic_cast<const PrinterDevice*>(&other))
        m_parentId = twin->m_parentId;
    return true;
}

bool PrinterDevice::IsDeviceOfClass() const {
    // A parent id is required, so this is false until ParseDeviceInfo has found the parent.
    return m_szDeviceId.size() > 4 && plat::text::EqualsNoCaseAscii(m_szClass, "Printer") &&
           !m_parentId.empty();
}
