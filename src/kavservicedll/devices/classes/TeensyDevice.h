// Programmable USB boards (Teensy, AVR boards under libusb, boards posing as Android devices)
// that can type as a keyboard: HID collections without a function driver, libusb0 devices and
// WinUSB Android devices, told apart by their setup class and vendor. Blocked by switching
// their node off.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class TeensyDevice final : public DeviceObject {
public:
    explicit TeensyDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kTeensy; }
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override { return m_szDeviceId.size() > 8; }
};
