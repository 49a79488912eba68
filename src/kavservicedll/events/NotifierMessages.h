// The texts the service sends to the tray notifier and the administrator console over their
// pipes, and the pipes' logical names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class DeviceObject;

namespace notifier_message {

inline constexpr std::u16string_view kNotifierPipe = u"notifier";
inline constexpr std::u16string_view kConsolePipe = u"settings-console";

inline constexpr std::u16string_view kRightsChanged = u"kav_get_rights:0";

// To the notifier on a mode change: "kav_device_changed:1:" value ":" vid "_" pid "_" serial
// ":" vendor "_" product ":" the first letter of each of the device's volume paths.
std::u16string DeviceModeChanged(std::uint32_t value, const DeviceObject& device);
// To the console on a connection or disconnection: "kav_device_changed:" status ":" status ":"
// vid "_" pid "_" serial, the serial widened byte by byte.
std::u16string DeviceStatusChanged(std::int32_t status, const DeviceObject& device);
// To the notifier when a trusted application is found on a device.
std::u16string TrustedApp(std::u16string_view path);

}  // namespace notifier_message
