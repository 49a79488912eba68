// The device that files on network paths are attributed to in file events. It is never
// enumerated, listed or blocked.
#pragma once

#include <string_view>

#include "kavservicedll/devices/DeviceObject.h"

class NetworkShareDevice final : public DeviceObject {
public:
    // The device of the files of one share server (serial number and product name as the file
    // event names them). One object per name, created on first use and kept until process exit,
    // so that queued events may keep pointing at it and its fields never change under them.
    static NetworkShareDevice& ForShare(std::string_view serialNo, std::string_view productName);
    // The device of network files whose server cannot be told from the path.
    static NetworkShareDevice& Unnamed();

    DeviceType GetDeviceType() const override { return device_type::kNetworkShare; }
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    // A network share is never blocked through its device: the request is refused.
    bool ChangeDeviceStatus(RightWord) override { return false; }
    bool IsDeviceOfClass() const override { return true; }

private:
    NetworkShareDevice(std::string_view serialNo, std::string_view productName);
};
