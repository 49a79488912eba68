// Windows Mobile phones synchronising over ActiveSync (WCEUSBS class, wceusbsh), blocked by
// switching their node off.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class WindowsCeDevice final : public DeviceObject {
public:
    explicit WindowsCeDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    DeviceType GetDeviceType() const override { return device_type::kSmartPhoneUsbSync; }
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
