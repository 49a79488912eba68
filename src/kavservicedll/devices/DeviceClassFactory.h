// How a device class builds its objects for the class registry.
#pragma once

#include <memory>

#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/devices/DeviceTypes.h"
#include "platform/guid.h"

// A factory is known by its address: registrations that name the same factory object are one
// candidate for their GUID, so the two factories of one class that differ in a preset flag, or
// two classes that share a way of building, are two objects even where their members are alike.
struct DeviceClassFactory {
    // A new object whose class GUID is `classGuid`, for a registration of the device type
    // `type`.
    std::unique_ptr<DeviceObject> (*create)(const plat::GUID& classGuid, DeviceType type);
};
