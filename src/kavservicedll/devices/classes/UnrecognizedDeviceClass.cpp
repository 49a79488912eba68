/*
 * Placeholder class: parsing never recognises a device, rights are always refused, and the device
 * type is whatever the constructor was given.
 */
#include "kavservicedll/devices/classes/UnrecognizedDeviceClass.h"

UnrecognizedDeviceClass::UnrecognizedDeviceClass(const plat::GUID& classGuid,
                                                 DeviceType registeredType)
    : DeviceObject(classGuid), m_registeredType(registeredType) {}

bool UnrecognizedDeviceClass::ParseDeviceInfo(const plat::setup::DeviceInfoSet&,
                                              const plat::setup::DeviceInfoData&) {
    // Always false, so a Setup node is never taken as this class.
    return false;
}

bool UnrecognizedDeviceClass::ChangeDeviceStatus(RightWord) {
    return false;
}
