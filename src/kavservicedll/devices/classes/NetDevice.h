// Network adapters that take the computer off the wired company network: wireless adapters
// (by their medium), USB tethering adapters (RNDIS) and modems on the USB bus. Blocked by
// switching the adapter's node off; a WiFi adapter's right may depend on whether a wired
// connection is up, which the rights list decides.
#pragma once

#include <cstdint>

#include "kavservicedll/devices/DeviceObject.h"

class NetDevice final : public DeviceObject {
public:
    explicit NetDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    // Never fails: the adapter's identity (from its USB or PCI id, else the class and its
    // instance part) and its parent bus, which tells a USB network card from a WiFi adapter.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    // 34 on the USB bus, else 18.
    DeviceType GetDeviceType() const override;
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    bool ChangeDeviceStatus(RightWord right) override;
    bool IsDeviceOfClass() const override;

    // The medium of the adapter's network connection (NdisMedium subtype: 1 wired, 2 wireless,
    // 7 Bluetooth PAN, 9 WWAN ...) by its instance id; 0 without a connection key.
    static std::uint32_t MediaSubType(std::string_view instanceId);
};
