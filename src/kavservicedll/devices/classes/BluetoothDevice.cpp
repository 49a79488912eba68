/*
 * Recognises a Bluetooth radio by its class and service pair and reads its ids either at fixed
 * places of an id StrictUsbId accepts, or from the vendor token of any other id.
 */
#include "kavservicedll/devices/classes/BluetoothDevice.h"

#include <string_view>

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "platform/text.h"

using plat::text::EqualsNoCaseAscii;

bool BluetoothDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                      const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    // Names are read before the id is examined so both paths carry them; only the second path adds
    // StandardNames.
    NamesFromSetup(set, element, true);
    const std::string_view id = m_szDeviceId;
    if (StrictUsbId(id)) {
        ReadFixedPlaceIds(id, m_dwVid, m_dwPid);
        // The serial number is everything from the id's 23rd character, trimmed; this path never
        // takes a composite parent's serial.
        m_szSerialNo = TrimSerial(id.substr(22));
        return true;
    }
    UsbIdParts parts;
    if (!SplitVendorToken(id, parts)) return false;
    m_dwVid = parts.vid;
    m_dwPid = parts.pid;
    TakeSerialOrCompositeParent(parts.serial);
    StandardNames(set, element);
    return true;
}

bool BluetoothDevice::IsDeviceOfClass() const {
    // An id of four characters or fewer is never of this class.
    if (m_szDeviceId.size() <= 4) return false;
    // Three class and service pairs qualify, all compared ignoring ASCII case: Bluetooth with
    // BTHUSB or Btcsrusb, and BTW with BTWUSB.
    return (EqualsNoCaseAscii(m_szClass, "Bluetooth") &&
            EqualsAnyNoCase(m_szService, {"BTHUSB", "Btcsrusb"})) ||
           (EqualsNoCaseAscii(m_szClass, "BTW") && EqualsNoCaseAscii(m_szService, "BTWUSB"));
}
