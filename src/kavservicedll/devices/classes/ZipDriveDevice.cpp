/*
 * Describes a parallel-port ZIP drive through the disk node below the port. ParseDeviceInfo swaps
 * the port's node for the disk's and reads the disk's properties. IsDeviceOfClass then judges
 * those values: the disk service, the LPTENUM enumerator and a non-empty serial.
 */
#include "kavservicedll/devices/classes/ZipDriveDevice.h"

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "platform/text.h"

namespace setup = plat::setup;
using plat::text::EqualsNoCaseAscii;

namespace {

// Room for any of the disk's texts; a longer one reads as missing.
constexpr plat::DWORD kPropertyBytes = 1024;

}  // namespace

bool ZipDriveDevice::ParseDeviceInfo(const setup::DeviceInfoSet&,
                                     const setup::DeviceInfoData& element) {
    setup::DEVINST disk = 0;
    setup::CONFIGRET walk = setup::CM_Get_Child(disk, element.devInst);
    // Children are walked in order until a disk drive turns up; past the last sibling the call
    // fails, which ends the walk and the parse.
    while (walk == setup::CR_SUCCESS && !IsDiskDriveNode(disk))
        walk = setup::CM_Get_Sibling(disk, disk);
    if (walk != setup::CR_SUCCESS) return false;

    m_dwDevInst = disk;
    ReadDevNodeId(disk, m_szDeviceId);
    m_Guid = plat::guids::GUID_DEVCLASS_PORTS;
    ReadDevNodeText(disk, setup::CM_DRP_CLASS, kPropertyBytes, m_szClass);
    ReadDevNodeText(disk, setup::CM_DRP_HARDWAREID, kPropertyBytes, m_szHardwareID);
    ReadDevNodeText(disk, setup::CM_DRP_ENUMERATOR_NAME, kPropertyBytes, m_szEnumerator);
    ReadDevNodeText(disk, setup::CM_DRP_SERVICE, kPropertyBytes, m_szService);
    ReadDevNodeText(disk, setup::CM_DRP_DEVICEDESC, kPropertyBytes, m_szDescription);
    ReadDevNodeText(disk, setup::CM_DRP_FRIENDLYNAME, kPropertyBytes, m_szFriendlyName);
    ReadDevNodeText(disk, setup::CM_DRP_MFG, kPropertyBytes, m_szVendorName);
    m_szProductName = m_szFriendlyName;
    m_dwVid = 0;
    m_dwPid = 0;
    // There are no USB ids here; component 1 of the hardware id stands as the serial, which the
    // class test requires to be non-empty.
    m_szSerialNo = BackslashComponent(m_szHardwareID, 1);
    return true;
}

bool ZipDriveDevice::IsDeviceOfClass() const {
    return m_szDeviceId.size() > 10 && CountOf(m_szDeviceId, '\\') >= 2 &&
           m_szHardwareID.find('\\') != std::string::npos && !m_szSerialNo.empty() &&
           EqualsNoCaseAscii(m_szService, "disk") && EqualsNoCaseAscii(m_szEnumerator, "LPTENUM");
}
