// USB storage behind drivers of its own: devices of the setup classes {C671678C-...} and
// {67E64D25-...} (VNUSB), and under the USB class the "GNOME_P" driver and one Sony composite
// device. Blocked by switching their node off.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class UsbStorageVariantDevice final : public DeviceObject {
public:
    explicit UsbStorageVariantDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    // Never fails: whether the element is one of these devices is the recognizer's question.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kUsbStorage; }
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    // The rule of the setup class the object was made for.
    bool IsDeviceOfClass() const override;
};
