// The stand-in for "a device nobody listed": the right the rules give it decides what the
// filter driver does with volumes of devices it was not told about. It is never enforced.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class UnknownDeviceProbe final : public DeviceObject {
public:
    static constexpr DeviceType kType = device_type::kLinuxUnknown;  // 27

    DeviceType GetDeviceType() const override { return kType; }
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord) override { return false; }
    bool IsDeviceOfClass() const override { return false; }
};
