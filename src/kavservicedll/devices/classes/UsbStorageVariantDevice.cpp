/*
 * Recognises storage variants by setup class. For the variant class, a USB enumerator is enough.
 * For the VNUSB class, both class and service must be "VNUSB". For the USB class, it takes service
 * "GNOME_P" or one Sony composite. ParseDeviceInfo always succeeds: it reads the Setup names and
 * the USB ids, even zero ones, and takes the serial as the text after the id's last backslash.
 */
#include "kavservicedll/devices/classes/UsbStorageVariantDevice.h"

#include <string_view>

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/VendorSetupClasses.h"
#include "platform/text.h"

using plat::text::EqualsNoCaseAscii;

namespace {

// A Sony composite device whose storage function its own composite driver does not expose.
constexpr std::uint32_t kSonyVendorId = 0x054C;
constexpr std::uint32_t kSonyStorageProductId = 0x00C0;

}  // namespace

bool UsbStorageVariantDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                              const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    // Names are read before the ids are parsed.
    NamesFromSetup(set, element, true);
    UsbIdParts parts;
    // The split's result is ignored, and zero ids are kept as they are.
    SplitUsbIdAtBackslash(m_szDeviceId, parts);
    m_dwVid = parts.vid;
    m_dwPid = parts.pid;
    const std::string_view id = m_szDeviceId;
    const size_t last = id.rfind('\\');
    // "USB\X\123" gives "123". An id without a backslash gives an empty serial.
    m_szSerialNo =
        last == std::string_view::npos ? std::string() : std::string(id.substr(last + 1));
    return true;
}

bool UsbStorageVariantDevice::IsDeviceOfClass() const {
    if (m_Guid == vendor_setup_class::kUsbStorageVariantClass)
        return EqualsNoCaseAscii(m_szEnumerator, "USB");
    if (m_Guid == vendor_setup_class::kVnUsbClass)
        return EqualsNoCaseAscii(m_szClass, "VNUSB") && EqualsNoCaseAscii(m_szService, "VNUSB");
    // Under the generic USB class, "usbccgp" matches only for vendor 0x054C with product 0x00C0.
    if (m_Guid == plat::guids::GUID_DEVCLASS_USB) {
        return EqualsNoCaseAscii(m_szService, "GNOME_P") ||
               (EqualsNoCaseAscii(m_szService, "usbccgp") && m_dwVid == kSonyVendorId &&
                m_dwPid == kSonyStorageProductId);
    }
    return false;
}
