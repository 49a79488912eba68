/*
 * Builds the plain-text alert about a blocked device from its type name, vendor, product, ids,
 * serial and capacity, with CRLF line ends. It then caps the text at 4095 UTF-16 units by
 * converting to UTF-16, cutting and converting back.
 */
#include "kavservicedll/events/AlertMail.h"

#include <cstdio>

#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/devices/DeviceTypes.h"
#include "platform/text.h"

namespace {

constexpr size_t kMaxChars = 4095;
constexpr std::uint64_t kMiB = 1048576;

std::string Hex4(std::uint32_t value) {
    char text[16];
    // %04x gives at least four lowercase hex digits: 0x5AC prints as 05ac, and a wider value
    // prints in full.
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

}  // namespace

std::string AlertMailText(std::string_view user, std::string_view computer,
                          const DeviceObject& device) {
    std::string text = "An unauthorized device was connected to your computer.\r\n\r\n";
    text.append("Logged on user name: ").append(user).append("\r\n");
    text.append("Computer Name: ").append(computer).append("\r\n\r\n");
    text.append("Device type: ").append(DeviceTypeName(device.GetDeviceType())).append("\r\n");
    text.append("Device Name: ")
        .append(device.GetVendorName())
        .append(" ")
        .append(device.GetProductName())
        .append("\r\n");
    text.append("Device Manufacturer: ").append(device.GetVendorName()).append("\r\n");
    text.append("Vendor ID: ").append(Hex4(device.GetVid())).append("\r\n");
    text.append("Product ID: ").append(Hex4(device.GetPid())).append("\r\n");
    text.append("Serial number: ").append(device.GetSerialNo()).append("\r\n");
    text.append("Device capacity: ")
        .append(std::to_string(static_cast<std::uint32_t>(device.GetCapacity() / kMiB)))
        .append(" MB");
    std::u16string wide = plat::text::ToUtf16(text);
    // Length is counted in UTF-16 units, so a character outside the basic plane counts twice.
    if (wide.size() > kMaxChars) {
        wide.resize(kMaxChars);
        // A character cut in half would become a replacement character; drop the half.
        if (wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
    }
    return plat::text::ToUtf8(wide);
}
