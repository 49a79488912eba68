// ZIP drives on a parallel port: the port has no storage of its own, so the object describes
// the disk drive the port enumerates (LPTENUM), whose volumes are filtered.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class ZipDriveDevice final : public DeviceObject {
public:
    ZipDriveDevice() = default;

    // Takes the port's first disk drive child: its id and properties become the object's,
    // its class GUID that of the ports; no ids, the drive's model from its hardware id names
    // it. Fails for a port without a disk.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kZipDrive; }
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
