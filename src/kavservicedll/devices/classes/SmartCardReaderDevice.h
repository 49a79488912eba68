// Smart card readers, and card readers that install under the smart card reader class: one with
// a disk below it is a storage card reader whose volumes are filtered, any other is switched at
// its node.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class SmartCardReaderDevice final : public DeviceObject {
public:
    explicit SmartCardReaderDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    // Ids from the USB id, both required; the names from the name database and from the
    // INF-style "maker;name" texts Setup gives.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kCardReaderScsi; }
    ControlMode GetControlMode() const override;
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    // Also takes over whether the twin has a disk below it, so that a reader loaded from
    // storage is enforced the way it is when first met.
    bool RefreshNonPersistentData(const DeviceObject& other) override;
    bool IsDeviceOfClass() const override;

    bool HasDisk() const { return m_hasDisk; }

private:
    bool m_hasDisk = false;
};
