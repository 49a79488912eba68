// SATA controllers with a disk on them (eSATA cards, hot-plug ports): their disks' volumes are
// filtered; disks of the system are never handed out for blocking.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class SataControllerDevice final : public DeviceObject {
public:
    explicit SataControllerDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    // PCI ids, both required, and a controller driver of the AHCI kind.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kSataController; }
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
