// The device key of an offline unlock code: what binds a code to one device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// CRC-16/MODBUS (reflected polynomial 0xA001, initial 0xFFFF, no final XOR) of the bytes.
std::uint16_t Crc16Modbus(std::string_view bytes);

// The CRC of "%d%04X%04X%s" over type, vendor id, product id and serial number, as four
// upper-case hexadecimal digits.
std::string OfflineDeviceKey(std::uint32_t deviceType, std::uint32_t vid, std::uint32_t pid,
                             std::string_view serial);
