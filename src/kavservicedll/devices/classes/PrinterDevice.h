// Printers: the print queue's node below the port driver (usbprint, the parallel port), named
// by its place below its parent. Blocked by switching its node off.
#pragma once

#include <string>

#include "kavservicedll/devices/DeviceObject.h"

class PrinterDevice final : public DeviceObject {
public:
    explicit PrinterDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {}

    // The printer's names from Setup, its serial number from its own instance part, and its
    // parent's device id, which also stands as its service: two printers of one model differ
    // by the port (and USB serial number) they hang on.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override { return device_type::kLocalPrinter; }
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    // A printer loaded from storage has its parent id back from the stored service first.
    bool ChangeDeviceStatus(RightWord right) override;
    // Also takes over the twin's parent id.
    bool RefreshNonPersistentData(const DeviceObject& other) override;
    bool IsDeviceOfClass() const override;

    const std::u16string& ParentId() const { return m_parentId; }

private:
    std::u16string m_parentId;
};
