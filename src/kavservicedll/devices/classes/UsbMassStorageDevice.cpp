/*
 * Recognises USB storage nodes, composite devices with a disk function below, and devices under
 * Apple's "USBAAPL" drivers, then decides how rights reach them. ParseDeviceInfo runs the base
 * parse, records a lone CD-ROM child, marks a WQ_USBDWA parent, and lengthens short serials.
 * GetControlMode and ChildrenOnly both split on the Apple and SNTNLUSB services: those are
 * switched as a whole node, and the rest by their children or volumes. For iPhones,
 * ChangeDeviceStatus refuses changes that come within 7 seconds of the last stamp. GiveBack stamps
 * the time without that check.
 */
#include "kavservicedll/devices/classes/UsbMassStorageDevice.h"

#include <string>
#include <string_view>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/AppleDeviceTypes.h"
#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "platform/text.h"
#include "platform/time.h"

namespace setup = plat::setup;
using plat::text::EqualsNoCaseAscii;

namespace {

// Serial numbers this short (a port number, an interface number) do not tell two devices of
// one model apart.
constexpr size_t kLongestShortSerial = 4;
// Minimum gap between rights on an iPhone. Compared against differences of UnixNow seconds.
constexpr std::int64_t kIPhoneRightChangeSeconds = 7;
constexpr plat::DWORD kServiceBufferBytes = 256;
// Devices whose lone CD-ROM function counts even without a filter driver on it.
constexpr std::uint32_t kMediaTekVendorId = 0x0E8D;
constexpr std::uint32_t kLenovoVendorId = 0x17EF;
constexpr std::uint32_t kLenovoCdRomProductId = 0x7306;

// Service names are compared case-insensitively. Any service starting with "USBAAPL" also counts.
bool IsStorageService(std::string_view service) {
    for (const std::string_view storage :
         {"usbccgp", "USBSTOR", "RSUSBSTOR", "RSUSBVSTOR", "SNTNLUSB"}) {
        if (EqualsNoCaseAscii(service, storage)) return true;
    }
    return StartsWithNoCase(service, "USBAAPL");
}

// A USBSTOR node counts only if its id is longer than 22 characters and matches the USB
// vendor/product pattern.
bool IsUsbStorageFunction(setup::DEVINST node) {
    if (!EqualsNoCaseAscii(NodeService(node), "USBSTOR")) return false;
    std::string id;
    ReadDevNodeId(node, id);
    return id.size() > 22 && VidPidPattern(id, false);
}

// Whether a composite device has storage of its own below `node`: the first disk drive met
// depth first says yes. A USB storage function says no for its level, because that function
// is recognised as the device itself and the composite must not be counted again.
bool StorageFunctionBelow(setup::DEVINST node) {
    // Say the children are [A: USB storage function, B: disk]: A returns false for the whole
    // level, and B is never looked at. With [B: disk], the result is true.
    setup::DEVINST child = 0;
    if (setup::CM_Get_Child(child, node) != setup::CR_SUCCESS) return false;
    for (;;) {
        if (IsUsbStorageFunction(child)) return false;
        if (IsDiskDriveNode(child) || StorageFunctionBelow(child)) return true;
        setup::DEVINST next = 0;
        if (setup::CM_Get_Sibling(next, child) != setup::CR_SUCCESS) return false;
        child = next;
    }
}

// A list too long for the buffer holds filters as surely as one that fits.
bool HasUpperFilters(setup::DEVINST node) {
    std::string first;
    const setup::CONFIGRET result =
        ReadDevNodeText(node, setup::CM_DRP_UPPERFILTERS, kServiceBufferBytes, first);
    // CR_BUFFER_SMALL means the list is non-empty. A successful read of an empty list means no
    // filters.
    return result == setup::CR_BUFFER_SMALL || (result == setup::CR_SUCCESS && !first.empty());
}

}  // namespace

UsbMassStorageDevice::UsbMassStorageDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

bool UsbMassStorageDevice::ParseDeviceInfo(const setup::DeviceInfoSet& set,
                                           const setup::DeviceInfoData& element) {
    if (!DeviceObject::ParseDeviceInfo(set, element)) return false;
    // Runs after the base parse, because it needs the devnode and the vendor and product ids.
    m_loneCdRomChild = ReadLoneCdRomChild();

    setup::DEVINST parent = 0;
    if (setup::CM_Get_Parent(parent, m_dwDevInst) == setup::CR_SUCCESS &&
        EqualsNoCaseAscii(NodeService(parent), "WQ_USBDWA")) {
        m_connectionMode = ConnectionMode::BehindUsbdwa;
    }

    // With own serial "1" and a composite parent serial "ABC", the result is "ABC_1". If
    // m_szSerialNo comes back empty, the serial stays "1". If it comes back as "1", it becomes
    // "1_1".
    if (m_szSerialNo.size() <= kLongestShortSerial) {
        const std::string own = m_szSerialNo;
        FindCompositeParentSerial();
        if (!m_szSerialNo.empty()) m_szSerialNo += '_';
        m_szSerialNo += own;
    }
    return true;
}

DeviceType UsbMassStorageDevice::GetDeviceType() const {
    // AppleDeviceType maps the product id.
    return IsAppleDriver() ? AppleDeviceType(m_dwPid) : device_type::kUsbStorage;
}

ControlMode UsbMassStorageDevice::GetControlMode() const {
    // The lone CD-ROM check comes first, so it wins even under an Apple driver.
    if (m_loneCdRomChild) return ControlMode::DriverThenVolumeFilter;
    if (IsAppleDriver() || EqualsNoCaseAscii(m_szService, "SNTNLUSB")) return ControlMode::Driver;
    return ControlMode::VolumeFilter;
}

bool UsbMassStorageDevice::ChangeDeviceStatus(RightWord right) {
    // A refusal happens before any request, and the stamp has already moved on.
    if (IPhoneRightChangeTooSoon()) return false;
    return RequestRights(right, ChildrenOnly());
}

bool UsbMassStorageDevice::GiveBack() {
    // Stamped on every give-back, so an iPhone right change within the next 7 seconds is refused.
    m_lastIPhoneRightChange = plat::time::UnixNow();
    return RequestRights(MakeRightWord(DeviceMode::Allowed, false, false), ChildrenOnly());
}

bool UsbMassStorageDevice::RefreshNonPersistentData(const DeviceObject& other) {
    if (!DeviceObject::RefreshNonPersistentData(other)) return false;
    if (const auto* twin = dynamic_cast<const UsbMassStorageDevice*>(&other)) {
        m_loneCdRomChild = twin->m_loneCdRomChild;
    }
    return true;
}

bool UsbMassStorageDevice::IsDeviceOfClass() const {
    if (m_szDeviceId.empty() || !IsStorageService(m_szService)) return false;
    const bool usb = EqualsNoCaseAscii(m_szEnumerator, "USB") && m_szDeviceId.size() > 22 &&
                     VidPidPattern(m_szDeviceId, false);
    // A composite "usbccgp" device qualifies only if a disk function is found below it.
    if (EqualsNoCaseAscii(m_szService, "usbccgp")) return usb && StorageFunctionBelow(m_dwDevInst);
    return usb;
}

bool UsbMassStorageDevice::ChildrenOnly() const {
    return !IsAppleDriver() && !EqualsNoCaseAscii(m_szService, "SNTNLUSB");
}

bool UsbMassStorageDevice::IPhoneRightChangeTooSoon() {
    if (GetDeviceType() != device_type::kIPhone) return false;
    const std::int64_t now = plat::time::UnixNow();
    // With the last stamp at 100, a call at 105 gives 5 < 7: too soon, and the stamp moves to 105,
    // so a call at 110 is also too soon. The stamp starts at 0, so the first call is never
    // refused.
    const bool tooSoon = now - m_lastIPhoneRightChange < kIPhoneRightChangeSeconds;
    m_lastIPhoneRightChange = now;
    if (tooSoon) KLOG_INFO("Skipping setting the iPhone device right!");
    return tooSoon;
}

bool UsbMassStorageDevice::IsAppleDriver() const {
    return StartsWithNoCase(m_szService, "USBAAPL");
}

// The first child must be "cdrom" with no sibling. It then qualifies if it has upper filters, or
// the device is MediaTek, or it is the Lenovo 0x17EF/0x7306 pair.
bool UsbMassStorageDevice::ReadLoneCdRomChild() const {
    setup::DEVINST child = 0;
    if (setup::CM_Get_Child(child, m_dwDevInst) != setup::CR_SUCCESS) return false;
    if (!EqualsNoCaseAscii(NodeService(child), "cdrom")) return false;
    setup::DEVINST sibling = 0;
    if (setup::CM_Get_Sibling(sibling, child) == setup::CR_SUCCESS) return false;
    return HasUpperFilters(child) || m_dwVid == kMediaTekVendorId ||
           (m_dwVid == kLenovoVendorId && m_dwPid == kLenovoCdRomProductId);
}
