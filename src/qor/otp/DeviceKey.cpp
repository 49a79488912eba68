/*
 * Derives the device key: the decimal type and the four-digit hex vendor and product ids, followed
 * by the serial, run through CRC-16/MODBUS.
 */
#include "qor/otp/DeviceKey.h"

#include <cstdio>

std::uint16_t Crc16Modbus(std::string_view bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

std::string OfflineDeviceKey(std::uint32_t deviceType, std::uint32_t vid, std::uint32_t pid,
                             std::string_view serial) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "%u%04X%04X", deviceType, vid, pid);
    char key[5];
    // Four digits fit every 16-bit CRC, plus the terminator.
    std::snprintf(key, sizeof key, "%04X", Crc16Modbus(std::string(ids).append(serial)));
    return key;
}
