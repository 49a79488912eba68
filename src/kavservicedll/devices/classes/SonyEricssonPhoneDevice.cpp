/*
 * Recognises phones under the k750bus or s0016bus parent driver by a strict USB id. The ids are
 * taken by position and the serial from offset 22 on. ChangeDeviceStatus reopens the phone's node
 * by its device id and walks its direct children, switching each one through a single
 * DeviceDriverBlocker. It skips the USB storage child and any child whose enumerator, service or
 * id cannot be read. The phone's own node is never switched.
 */
#include "kavservicedll/devices/classes/SonyEricssonPhoneDevice.h"

#include <string>
#include <string_view>

#include "kavservicedll/devices/DeviceDriverBlocker.h"
#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "platform/text.h"

namespace setup = plat::setup;

namespace {

// Byte limit for each enumerator and service read on a child.
constexpr plat::DWORD kPropertyBytes = 256;

}  // namespace

bool SonyEricssonPhoneDevice::ParseDeviceInfo(const setup::DeviceInfoSet& set,
                                              const setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    const std::string_view id = m_szDeviceId;
    if (!StrictUsbId(id)) return false;
    ReadFixedPlaceIds(id, m_dwVid, m_dwPid);
    m_szSerialNo = TrimSerial(id.substr(22));
    StandardNames(set, element);
    return true;
}

bool SonyEricssonPhoneDevice::ChangeDeviceStatus(RightWord right) {
    const auto set = setup::DeviceInfoSet::CreateDeviceInfoList();
    setup::DeviceInfoData phone;
    // If the phone's node cannot be opened, the call returns true without switching anything.
    if (set->OpenDeviceInfo(plat::text::ToUtf16(m_szDeviceId), phone) != plat::ERROR_SUCCESS)
        return true;
    const DeviceDriverBlocker blocker;
    setup::DEVINST child = 0;
    // Takes the first child, then follows the sibling chain. The walk ends at the first failing
    // call.
    for (setup::CONFIGRET walk = setup::CM_Get_Child(child, phone.devInst);
         walk == setup::CR_SUCCESS; walk = setup::CM_Get_Sibling(child, child)) {
        std::string enumerator;
        std::string service;
        if (ReadDevNodeText(child, setup::CM_DRP_ENUMERATOR_NAME, kPropertyBytes, enumerator) !=
                setup::CR_SUCCESS ||
            ReadDevNodeText(child, setup::CM_DRP_SERVICE, kPropertyBytes, service) !=
                setup::CR_SUCCESS)
            continue;
        // The memory card is storage: the filter driver decides about its volumes.
        if (enumerator == "USB" && service == "USBSTOR") continue;
        std::string childId;
        if (ReadDevNodeId(child, childId) != setup::CR_SUCCESS) continue;
        // Each child is switched on its own. The per-child result and reboot flag do not affect
        // the return value.
        bool needReboot = false;
        blocker.ControlDeviceDriver(plat::text::ToUtf16(childId), right, false, needReboot);
    }
    return true;
}

bool SonyEricssonPhoneDevice::IsDeviceOfClass() const {
    // Service names are compared case-sensitively.
    return m_szDeviceId.size() >= 23 && (m_szService == "k750bus" || m_szService == "s0016bus");
}
