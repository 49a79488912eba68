// Nokia Symbian phones under Nokia's USB phone parent driver, blocked by switching their node
// off.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class SymbianPhoneDevice final : public DeviceObject {
public:
    explicit SymbianPhoneDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    // The ids by position, both required; the serial number (the phone's IMEI) as it stands;
    // the manufacturer as vendor name and no product name.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kSmartPhoneSymbian; }
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
