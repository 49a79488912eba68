// Memory technology device readers (xD-Picture Card and the like, MTD class) built into the
// computer, whose cards' volumes are filtered.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class MtdCardReaderDevice final : public DeviceObject {
public:
    explicit MtdCardReaderDevice(const plat::GUID& classGuid);

    // PCI ids, both required; the slot as serial number; standard names.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kCardReaderMtd; }
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
