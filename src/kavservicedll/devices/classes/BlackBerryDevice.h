// BlackBerry handhelds under RIM's USB driver (RimUsb), blocked by switching their node off.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class BlackBerryDevice final : public DeviceObject {
public:
    explicit BlackBerryDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    // Ids from the USB id; a port-made serial is replaced by the composite parent's.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kBlackBerry; }
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
