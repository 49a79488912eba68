// Card readers built into the computer: SD host controllers (sdbus) and the PCI readers of
// some makers, whose cards' volumes are filtered.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class InternalCardReaderDevice final : public DeviceObject {
public:
    explicit InternalCardReaderDevice(const plat::GUID& classGuid);

    // PCI ids, both required; the serial number from the subsystem, revision and slot, which
    // together tell one built-in reader from another.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kInternalCardReader; }
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
