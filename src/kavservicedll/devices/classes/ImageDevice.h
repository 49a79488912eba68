// Webcams and still-image devices (cameras, scanners) of the Image setup class. A webcam is
// told by its video driver; a device under the still image driver (usbscan) is a camera. Both
// are blocked by switching their device node off.
#pragma once

#include <memory>

#include "kavservicedll/devices/DeviceObject.h"

class ImageDevice final : public DeviceObject {
public:
    explicit ImageDevice(bool webcam);

    // Reads the element's properties and identity; the webcam flag follows the element's
    // service whatever it was preset to.
    bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                         const plat::setup::DeviceInfoData& element) override;
    DeviceType GetDeviceType() const override;
    ControlMode GetControlMode() const override { return ControlMode::Driver; }
    bool ChangeDeviceStatus(RightWord right) override;
    bool IsDeviceOfClass() const override;

    bool IsWebcam() const { return webcam_; }

private:
    bool webcam_;
};

// The two registrations of the class under the Image setup class: a webcam (type 20) and a
// camera (type 2).
std::unique_ptr<DeviceObject> MakeWebcamDevice();
std::unique_ptr<DeviceObject> MakeCameraDevice();
