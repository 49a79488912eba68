/*
 * Recognises SATA controllers of the "hdc" class that have a disk below them and run one of a set
 * of SATA drivers. IsDeviceOfClass checks the id, the class and whether a disk is below.
 * ParseDeviceInfo reads the Setup properties and takes the vendor and product ids by position. It
 * rejects a zero id or a driver outside the set, then takes the serial from a backslash component
 * of the id.
 */
#include "kavservicedll/devices/classes/SataControllerDevice.h"

#include <string_view>

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "platform/text.h"

namespace {

// Intel chipsets whose IDE driver runs their SATA ports.
constexpr std::uint32_t kIntelIdeSataProductIds[] = {0x27C0, 0x292D};

// Only "pciide" depends on the product id: service "pciide" with product 0x292D passes, and with
// 0x1234 it fails.
bool IsSataDriver(std::string_view service, std::uint32_t productId) {
    if (EqualsAnyNoCase(service, {"msahci", "iaStor", "storahci", "intelide"})) return true;
    if (!plat::text::EqualsNoCaseAscii(service, "pciide")) return false;
    for (const std::uint32_t id : kIntelIdeSataProductIds)
        if (productId == id) return true;
    return false;
}

}  // namespace

bool SataControllerDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                           const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    const std::string_view id = m_szDeviceId;
    ReadFixedPlaceIds(id, m_dwVid, m_dwPid);
    // Runs after ReadFixedPlaceIds. A zero vendor or product id rejects the node before the driver
    // check, so both ids are required.
    if (m_dwVid == 0 || m_dwPid == 0 || !IsSataDriver(m_szService, m_dwPid)) return false;
    // The serial is backslash component 2 of the device id.
    m_szSerialNo = BackslashComponent(id, 2);
    NamesFromDatabase(set, element, false);
    return true;
}

bool SataControllerDevice::IsDeviceOfClass() const {
    // The cheap length and class tests short-circuit before HasDiskBelow queries the device tree.
    return m_szDeviceId.size() > 22 && plat::text::EqualsNoCaseAscii(m_szClass, "hdc") &&
           StrictVenDevId(m_szDeviceId) && HasDiskBelow(m_dwDevInst);
}
