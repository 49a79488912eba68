// How a device class has a right enforced: the device classes report it, the filter driver
// client acts on it.
#pragma once

#include <cstdint>

enum class ControlMode : std::uint32_t {
    VolumeFilter = 0,            // the filter driver gives the device's volumes the mode
    Driver = 1,                  // the device node is enabled or disabled through Setup
    DriverThenVolumeFilter = 2,  // the node is enabled, then its volumes get the mode
};
