// Windows Portable Devices: phones and players in MTP or PTP mode under the portable-device
// drivers (WpdUsb, WUDFRd, WUDFWpdMtp). An Apple device is an iPhone, iPad or iPod by its
// product id; one below Apple's own driver is that driver's device, not a portable device of
// its own.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class WpdDevice final : public DeviceObject {
public:
    explicit WpdDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    // Ids from the USB id; a port-made serial is replaced by the composite parent's. Fails
    // without a vendor id.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    // 14; for Apple's vendor id the handheld its product id names.
    DeviceType GetDeviceType() const override;
    // A storage volume exposed as a portable device is filtered by volume; a device is switched
    // at its node.
    ControlMode GetControlMode() const override;
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
