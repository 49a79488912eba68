// Stands in for a device class whose recognizer is not written yet, so that its registrations
// exist: its candidates recognise nothing, and an object made for a stored row keeps the row's
// device type and class GUID, and refuses every right.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class UnrecognizedDeviceClass final : public DeviceObject {
public:
    UnrecognizedDeviceClass(const plat::GUID& classGuid, DeviceType registeredType);

    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return m_registeredType; }
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord right) override;
    bool IsDeviceOfClass() const override { return false; }

private:
    DeviceType m_registeredType;
};
