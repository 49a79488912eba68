// CD, DVD and Blu-ray drives on the computer's IDE or SATA (SCSI-enumerated) ports. A drive on
// a SATA port counts only when it has the CD burning filter or is of a maker known to build
// internal drives; others there are left alone. The drive's node is enabled first, then its
// disc's volume is filtered.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class InternalCdRomDevice final : public DeviceObject {
public:
    explicit InternalCdRomDevice(const plat::GUID& classGuid);

    // No ids: the drive's model and place, on this computer, name it.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kInternalCdDvd; }
    ControlMode GetControlMode() const override { return ControlMode::DriverThenVolumeFilter; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
