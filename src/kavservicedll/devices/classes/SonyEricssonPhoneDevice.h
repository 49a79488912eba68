// Sony Ericsson phones under the phone's parent driver (k750bus, s0016bus). A right is applied
// to the phone's functions (modem, ...) by switching them on or off here, synchronously; the
// phone's own node stays on, and its memory card function is left to the USB storage class,
// whose right it follows as a storage device.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class SonyEricssonPhoneDevice final : public DeviceObject {
public:
    explicit SonyEricssonPhoneDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    // The phone's own USB id is required; ids by position, standard names.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kMobilePhone; }
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    // Switches every direct child of the phone whose enumerator and service can be read, but
    // its USB storage function; true.
    bool ChangeDeviceStatus(RightWord right) override;
    bool IsDeviceOfClass() const override;
};
