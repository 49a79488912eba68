/*
 * Recognizes adapters that lead off the wired network: RNDIS-style services, Net-class adapters
 * whose registry medium is wireless, Bluetooth PAN, mobile broadband or 1394 under NIC1394, and
 * Modem-class devices on USB. ParseDeviceInfo accepts any element. It takes the class GUID from
 * the class name, the identity from the id's vendor token or else from the class and instance
 * part, and the parent bus that GetDeviceType reads later. MediaSubType looks through the
 * registry's network class subkeys for the connection whose PnpInstanceID matches.
 */
#include "kavservicedll/devices/classes/NetDevice.h"

#include <string>
#include <vector>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DeviceIdParsing.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace reg = plat::reg;
using plat::text::EqualsNoCaseAscii;

namespace {

// Media subtypes of adapters that connect past the wired network: wireless LAN, Bluetooth
// personal area network, mobile broadband; and FireWire (1394) networking under its own driver.
constexpr std::uint32_t kWireless = 2;
constexpr std::uint32_t kBluetoothPan = 7;
constexpr std::uint32_t kMobileBroadband = 9;
constexpr std::uint32_t kIeee1394 = 5;

}  // namespace

bool NetDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    // The stored GUID follows the element's class name, not the one given to the constructor.
    m_Guid = EqualsNoCaseAscii(m_szClass, "Modem") ? plat::guids::GUID_DEVCLASS_MODEM
                                                   : plat::guids::GUID_DEVCLASS_NET;
    NamesFromSetup(set, element, true);
    UsbIdParts parts;
    if (SplitVendorToken(m_szDeviceId, parts)) {
        m_dwVid = parts.vid;
        m_dwPid = parts.pid;
        m_szSerialNo = parts.serial;
    } else {
        // No vendor in the id (ROOT\NET\0000, a bus of its own): the class and the instance
        // part name it.
        m_dwVid = 0;
        m_dwPid = 0;
        // Class Net with the id ROOT\NET\0000 gives Net_0000.
        m_szSerialNo = m_szClass + "_" + Replaced(BackslashComponent(m_szDeviceId, 2), '&', '_');
    }
    // While the serial still contains '&', the composite parent's serial is tried first. Only if
    // that also has '&' does a PCI adapter take the computer identifier and any other adapter take
    // the trimmed serial.
    if (m_szSerialNo.find('&') != std::string::npos) {
        FindCompositeParentSerial();
        if (m_szSerialNo.find('&') != std::string::npos) {
            // A PCI card's instance part is its slot, the same on every computer of a model.
            m_szSerialNo = m_szEnumerator == "PCI"
                               ? ApplicationSettings::Instance().ComputerIdentifier()
                               : TrimSerial(m_szSerialNo);
        }
    }
    // The bus is stored for GetDeviceType and is read on every parse, since it decides between a
    // USB network card and a WiFi adapter.
    DetermineParentBus(m_dwDevInst, m_parentBus);
    return true;
}

DeviceType NetDevice::GetDeviceType() const {
    return IsOnUsbBus(m_parentBus) ? device_type::kUsbNetworkCard : device_type::kWiFi;
}

bool NetDevice::ChangeDeviceStatus(RightWord right) {
    KLOG_DEBUG("NetDevice newStatus: %d", right);
    return RequestRights(right, false);
}

bool NetDevice::IsDeviceOfClass() const {
    if (m_szDeviceId.size() < 4) return false;
    // Tethering services count whatever their class.
    if (EqualsNoCaseAscii(m_szService, "usb_rndisx") || StartsWithNoCase(m_szService, "usbrndis") ||
        StartsWithNoCase(m_szService, "andnetndis"))
        return true;
    if (EqualsNoCaseAscii(m_szClass, "Net")) {
        // This reads the registry on every call, so checking a Net adapter costs a scan of the
        // network class key.
        const std::uint32_t medium = MediaSubType(m_szDeviceId);
        return medium == kWireless || medium == kBluetoothPan || medium == kMobileBroadband ||
               (medium == kIeee1394 && EqualsNoCaseAscii(m_szService, "NIC1394"));
    }
    // A modem counts only when the no-argument IsOnUsbBus holds.
    if (EqualsNoCaseAscii(m_szClass, "Modem")) return IsOnUsbBus();
    return false;
}

std::uint32_t NetDevice::MediaSubType(std::string_view instanceId) {
    reg::Key adapters;
    // A nonzero result from Open, SubKeys or QueryValue is treated as failure here. An unopenable
    // class key or an unreadable list of subkeys yields 0.
    if (reg::Key::Open(reg::Hive::LocalMachine, plat::net::kNetworkClassKey, adapters)) return 0;
    std::vector<std::u16string> names;
    if (adapters.SubKeys(names)) return 0;
    // Each connection's PnpInstanceID is compared with this in UTF-16, ignoring case.
    const std::u16string wanted = plat::text::ToUtf16(instanceId);
    for (const std::u16string& name : names) {
        reg::Key connection;
        // Subkeys without a Connection key, and connections of other devices, are skipped.
        if (reg::Key::Open(
                reg::Hive::LocalMachine,
                std::u16string(plat::net::kNetworkClassKey) + u"\\" + name + u"\\Connection",
                connection))
            continue;
        reg::Value pnpId;
        if (connection.QueryValue(u"PnpInstanceID", pnpId) ||
            !plat::text::EqualsNoCase(reg::StringFromData(pnpId.data), wanted))
            continue;
        // The first matching connection decides the result: a missing MediaSubType, or one that is
        // not 4 bytes, gives 0 without trying later subkeys.
        plat::DWORD medium = 0;
        plat::DWORD size = sizeof medium;
        if (connection.QueryValue(u"MediaSubType", nullptr, &medium, &size) ||
            size != sizeof medium)
            return 0;
        return medium;
    }
    // No matching connection also gives 0, which IsDeviceOfClass treats as not an accepted medium.
    return 0;
}
