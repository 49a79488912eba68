// Floppy drives on the computer's floppy disk controller (FDC enumerator); USB floppy drives
// are USB storage. Their disks' volumes are filtered.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class FloppyDevice final : public DeviceObject {
public:
    explicit FloppyDevice(const plat::GUID& classGuid);

    // No ids: the drive's place on the controller names it.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kInternalFloppy; }
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
