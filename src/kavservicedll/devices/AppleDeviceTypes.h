// Which Apple handheld a USB product id names. Apple reuses one vendor id for every iPod,
// iPhone and iPad, so the product id is all there is to tell them apart.
#pragma once

#include <cstdint>

#include "kavservicedll/devices/DeviceTypes.h"

// iPod (24), iPad (23) or iPhone (22) for an Apple product id; an id Apple has not been seen
// to use is taken as an iPhone, the most common of the three.
DeviceType AppleDeviceType(std::uint32_t productId);
