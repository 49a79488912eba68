// Storage adapters of the SCSIAdapter class with a disk below them: USB storage that installs
// as a SCSI adapter (UAS and vendor drivers; the USB flag), and PCI card readers (without it).
// RAID and disk controllers are not taken. Their volumes are filtered.
#pragma once

#include "kavservicedll/devices/DeviceObject.h"

class ScsiAdapterDevice final : public DeviceObject {
public:
    ScsiAdapterDevice(const plat::GUID& classGuid, bool usb);

    // Ids from the USB or PCI id; an id that splits only as a USB device's sets the USB flag.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    // 1 with the USB flag, else 13.
    DeviceType GetDeviceType() const override;
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord right) override { return RequestRights(right, false); }
    // Also takes over the twin's USB flag.
    bool RefreshNonPersistentData(const DeviceObject& other) override;
    bool IsDeviceOfClass() const override;

    bool IsUsb() const { return m_usb; }

private:
    bool m_usb;
};
