// PCMCIA and CardBus controllers: cards plugged into them are reached through the controller,
// whose volumes are filtered.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class PcmciaDevice final : public DeviceObject {
public:
    explicit PcmciaDevice(const plat::GUID& classGuid);

    // PCI ids, both required; the slot as serial number, made this computer's own when it is a
    // port-made PCI slot number.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kPcmcia; }
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
