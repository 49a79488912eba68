/*
 * Sorts Image-class devices into webcams and still-image cameras and names them by their
 * fixed-place vendor and product ids plus the rest of the id. The webcam flag preset by the two
 * factory functions is recomputed from the service in ParseDeviceInfo, so GetDeviceType follows
 * the parsed element. IsDeviceOfClass needs the Image class, either usbscan or a webcam service,
 * and an id of at least 23 characters that ExactVidPidPattern accepts.
 */
#include "kavservicedll/devices/classes/ImageDevice.h"

#include <array>
#include <string_view>

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "platform/guid.h"
#include "platform/text.h"

namespace setup = plat::setup;
using plat::text::EqualsNoCaseAscii;

namespace {

// Video drivers of webcams; a service beginning with one of these makes the device a webcam.
constexpr std::array<std::string_view, 13> kWebcamServicePrefixes = {
    "CamDrL",  "usbvideo", "SPC",     "usbvm", "mr",       "DCamUSBET", "Cam5603D",
    "SNP2UVC", "LVUVC",    "SPUVCbv", "VX",    "OA008Vid", "rtsuvc"};

// Apple devices that show an image function but are phones and tablets, not cameras.
constexpr std::uint32_t kAppleVendorId = 0x05AC;
constexpr std::array<std::uint32_t, 3> kAppleNonCameraProductIds = {0x129A, 0x129F, 0x12A2};

bool IsWebcamService(std::string_view service) {
    for (const std::string_view prefix : kWebcamServicePrefixes)
        if (StartsWithNoCase(service, prefix)) return true;
    return false;
}

}  // namespace

ImageDevice::ImageDevice(bool webcam)
    : DeviceObject(plat::guids::GUID_DEVCLASS_IMAGE), webcam_(webcam) {}

bool ImageDevice::ParseDeviceInfo(const setup::DeviceInfoSet& set,
                                  const setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    // This must be set before IsDeviceOfClass, which accepts a service other than usbscan only
    // while this flag is true.
    webcam_ = IsWebcamService(m_szService);
    if (!IsDeviceOfClass()) return false;

    ReadFixedPlaceIds(m_szDeviceId, m_dwVid, m_dwPid);
    m_szSerialNo = TrimSerial(std::string_view(m_szDeviceId).substr(22));
    // These products are rejected after their ids are read but before names are set, whatever
    // their service is.
    if (m_dwVid == kAppleVendorId) {
        for (const std::uint32_t pid : kAppleNonCameraProductIds)
            if (m_dwPid == pid) return false;
    }

    StandardNames(set, element);
    return true;
}

DeviceType ImageDevice::GetDeviceType() const {
    return webcam_ ? device_type::kWebcam : device_type::kDigitalCamera;
}

bool ImageDevice::ChangeDeviceStatus(RightWord right) {
    return RequestRights(right, false);
}

bool ImageDevice::IsDeviceOfClass() const {
    return EqualsNoCaseAscii(m_szClass, "Image") &&
           (EqualsNoCaseAscii(m_szService, "usbscan") || webcam_) && m_szDeviceId.size() >= 23 &&
           ExactVidPidPattern(m_szDeviceId);
}

// The preset flag only lasts until ParseDeviceInfo recomputes it from the service.
std::unique_ptr<DeviceObject> MakeWebcamDevice() {
    return std::make_unique<ImageDevice>(true);
}

std::unique_ptr<DeviceObject> MakeCameraDevice() {
    return std::make_unique<ImageDevice>(false);
}
