// Infrared (IrDA) transceivers, USB dongles and built-in ones, blocked by switching their node
// off like the other radios.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class InfraredDevice final : public DeviceObject {
public:
    explicit InfraredDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    DeviceType GetDeviceType() const override { return device_type::kInfrared; }
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
