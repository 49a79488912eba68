// Serial and parallel ports: the motherboard's (Serial, Parport, PciPPorts), USB serial
// adapters and phones' diagnostic ports. Blocked by switching the port's node off.
#pragma once

#include <string>

#include "kavservicedll/devices/DeviceObject.h"

class PortDevice final : public DeviceObject {
public:
    explicit PortDevice(const plat::GUID& classGuid);

    // A port of a USB adapter is named by its vendor and product ids, any other by its
    // instance id; both on this computer.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    // 31 for a parallel port, else 21.
    DeviceType GetDeviceType() const override;
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    bool IsDeviceOfClass() const override;

private:
    // Whether the port's driver is one of a port: the standard port drivers, the serial
    // enumerator filter, a phone's diagnostic port, or any driver of a port on a USB adapter.
    bool IsPortDriver() const;

    std::string m_upperFilter;
    bool m_onUsb = false;
};
