// Reading one device node of the volume map from Setup and the Configuration Manager.
#pragma once

#include <string_view>

#include "kavservicedll/kavfilter/user/usblight/UsbEnumerator.h"

namespace usb_light {

// Fills the node's handles, setup class, properties and subtree from `device`; false when the
// node has no physical-device-object name (such an element is not taken).
bool ReadDeviceNode(const plat::setup::DeviceInfoSet& set,
                    const plat::setup::DeviceInfoData& device, DeviceNodeInfo& node);

// The vendor id, product id and serial number in an interface device path
// ("\\?\USB#VID_0781&PID_5567#SERIAL#{...}"); ids stay 0 where the path has none.
void ParseInterfacePath(std::u16string_view devicePath, DeviceNodeInfo& node);

}  // namespace usb_light
