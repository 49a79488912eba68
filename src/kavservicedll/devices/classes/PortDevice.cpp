/*
 * Recognizes Ports-class serial and parallel ports. Each is named COM_ plus either its USB vendor
 * and product ids or its whole instance id, followed by the computer identifier. ParseDeviceInfo
 * reads the upper filter and whether the parent bus is USB into fields, because IsPortDriver
 * depends on them and is called both there and from IsDeviceOfClass.
 */
#include "kavservicedll/devices/classes/PortDevice.h"

#include <cstdio>
#include <string_view>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "platform/text.h"

namespace setup = plat::setup;
using plat::text::EqualsNoCaseAscii;

namespace {

bool IsParallelPortService(std::string_view service) {
    return EqualsAnyNoCase(service, {"PciPPorts", "Parport"});
}

}  // namespace

PortDevice::PortDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {
    m_connectionMode = ConnectionMode::Internal;
}

bool PortDevice::ParseDeviceInfo(const setup::DeviceInfoSet& set,
                                 const setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    ReadDeviceProperty(set, element, setup::SPDRP_UPPERFILTERS, m_upperFilter);
    std::string parentBus;
    DetermineParentBus(m_dwDevInst, parentBus);
    // This must come before IsPortDriver, which accepts any driver of a port whose parent is USB.
    m_onUsb = IsOnUsbBus(parentBus);
    if (!IsPortDriver()) return false;

    const std::string_view id = m_szDeviceId;
    m_dwVid = m_dwPid = 0;
    // Ids are read only for a port on USB. Any other port keeps vid 0 and takes the instance-id
    // branch.
    if (m_onUsb) ReadFixedPlaceIds(id, m_dwVid, m_dwPid);
    std::string port;
    if (m_dwVid != 0) {
        char ids[16];
        // A vid of 0x1234 and a pid of 0x0005 give 1234_0005. Masking to 16 bits keeps the text at
        // 9 characters, within the buffer.
        std::snprintf(ids, sizeof ids, "%04X_%04X", m_dwVid & 0xFFFF, m_dwPid & 0xFFFF);
        port = ids;
    } else {
        // An id of ACPI\PNP0501\1 becomes ACPI_PNP0501_1.
        port = Replaced(Replaced(id, '&', '_'), '\\', '_');
    }
    m_szSerialNo = "COM_" + port + "_" + ApplicationSettings::Instance().ComputerIdentifier();
    NamesFromSetup(set, element, false);
    return IsDeviceOfClass();
}

DeviceType PortDevice::GetDeviceType() const {
    return IsParallelPortService(m_szService) ? device_type::kParallelPort
                                              : device_type::kSerialPort;
}

bool PortDevice::IsDeviceOfClass() const {
    return m_szDeviceId.size() > 4 && CountOf(m_szDeviceId, '\\') >= 2 && !m_szSerialNo.empty() &&
           EqualsNoCaseAscii(m_szClass, "Ports") && IsPortDriver();
}

bool PortDevice::IsPortDriver() const {
    return EqualsAnyNoCase(m_szService, {"Serial", "usbser"}) ||
           EqualsNoCaseAscii(m_upperFilter, "serenum") ||
           StartsWithNoCase(m_szService, "AndNetDiag") || m_onUsb ||
           IsParallelPortService(m_szService);
}
