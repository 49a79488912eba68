/*
 * Builds the texts sent to the tray notifier and the console. Each function joins device facts
 * into one colon-separated string and returns it as UTF-16.
 */
#include "kavservicedll/events/NotifierMessages.h"

#include "kavservicedll/devices/DeviceObject.h"
#include "platform/text.h"

namespace notifier_message {

std::u16string DeviceModeChanged(std::uint32_t value, const DeviceObject& device) {
    std::string text = "kav_device_changed:1:" + std::to_string(value) + ":" +
                       std::to_string(device.GetVid()) + "_" + std::to_string(device.GetPid()) +
                       "_" + device.GetSerialNo() + ":" + device.GetVendorName() + "_" +
                       device.GetProductName() + ":";
    // Only the first code unit of each non-empty volume path is added. For example, volumes "E:\"
    // and "F:\" add "EF", and an empty path adds nothing.
    for (const std::u16string& volume : device.GetVolumePaths())
        if (!volume.empty()) text += plat::text::ToUtf8(volume.substr(0, 1));
    return plat::text::ToUtf16(text);
}

std::u16string DeviceStatusChanged(std::int32_t status, const DeviceObject& device) {
    // The status is written twice. For example, status 2 with vid 1234 and pid 5 gives
    // "2:2:1234_5_".
    const std::string numbers = std::to_string(status) + ":" + std::to_string(status) + ":" +
                                std::to_string(device.GetVid()) + "_" +
                                std::to_string(device.GetPid()) + "_";
    std::u16string text = u"kav_device_changed:" + plat::text::ToUtf16(numbers);
    // Each serial byte becomes one UTF-16 unit of the same value, with no UTF-8 decoding, so byte
    // 0xC3 becomes U+00C3.
    for (const char byte : device.GetSerialNo())
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
    return text;
}

std::u16string TrustedApp(std::u16string_view path) {
    return u"kav_td_app:" + std::u16string(path);
}

}  // namespace notifier_message
