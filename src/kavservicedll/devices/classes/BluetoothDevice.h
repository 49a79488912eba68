// Bluetooth radios: the radio's own node under the Microsoft (BTHUSB), CSR (Btcsrusb) or
// Widcomm (BTWUSB) USB driver, not the profiles enumerated below it. Blocked by switching the
// radio's node off.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class BluetoothDevice final : public DeviceObject {
public:
    explicit BluetoothDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    // A radio with a USB device id of its own is named by it; an interface of a composite
    // dongle takes the dongle's serial number when its own is port-made.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kBluetooth; }
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;
};
