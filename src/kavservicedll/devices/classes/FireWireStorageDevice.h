// FireWire (IEEE 1394) storage: the SBP-2 node of a disk, whose volumes are filtered.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class FireWireStorageDevice final : public DeviceObject {
public:
    explicit FireWireStorageDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    // No USB ids: the unit's 1394 unique id (its instance part) names it.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kFireWire; }
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
