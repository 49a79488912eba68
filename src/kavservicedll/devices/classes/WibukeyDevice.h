// WIBU-KEY licence dongles (their driver's own setup class), blocked by switching their node
// off.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class WibukeyDevice final : public DeviceObject {
public:
    explicit WibukeyDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    // Vendor and product ids from a USB id, both required; the names from the name database.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kUsbStorage; }
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
