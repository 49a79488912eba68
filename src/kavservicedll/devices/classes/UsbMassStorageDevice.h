// USB sticks and disks, composite devices with a storage function, and Apple handhelds under
// Apple's own driver: every USB device whose storage the service controls.
#pragma once

#include <cstdint>

#include "kavservicedll/devices/DeviceObject.h"

class UsbMassStorageDevice : public DeviceObject {
public:
    explicit UsbMassStorageDevice(const plat::GUID& classGuid);

    // The standard parse, then what only USB storage has: a lone CD-ROM function, a parent
    // that wraps USB devices (WQ_USBDWA), and a serial number too short to tell devices apart,
    // which is made longer with a composite parent's serial or with itself.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    // 1, or for a device under Apple's driver the handheld its product id names.
    DeviceType GetDeviceType() const override;
    ControlMode GetControlMode() const override;
    // Refused, and logged, for an iPhone whose right changed less than 7 seconds ago.
    bool ChangeDeviceStatus(RightWord right) override;
    // Not held back by the 7 seconds: the stop may come right after the last right.
    bool GiveBack() override;
    // Also takes over the twin's lone CD-ROM flag.
    bool RefreshNonPersistentData(const DeviceObject& other) override;
    bool SupportsTrustLevel() const override { return true; }
    std::uint32_t GetTrustLevel() const override { return m_trustLevel; }
    void SetTrustLevel(std::uint32_t level) override { m_trustLevel = level; }
    bool IsDeviceOfClass() const override;

    // The device's only child is a CD-ROM drive of a kind whose node must be enabled before
    // its volume can be filtered.
    bool HasLoneCdRomChild() const { return m_loneCdRomChild; }

protected:
    // Whether a node-level change acts on the device's direct children, so that the composite
    // or storage parent itself stays enabled; devices under Apple's driver and under
    // "SNTNLUSB" are switched as a whole.
    bool ChildrenOnly() const;
    // Whether a right change on an iPhone comes less than 7 seconds after the previous one;
    // every call on an iPhone, too soon or not, starts the 7 seconds anew.
    bool IPhoneRightChangeTooSoon();

private:
    bool IsAppleDriver() const;
    bool ReadLoneCdRomChild() const;

    std::uint32_t m_trustLevel = 0;
    bool m_loneCdRomChild = false;
    std::int64_t m_lastIPhoneRightChange = 0;  // seconds since 1970
};
