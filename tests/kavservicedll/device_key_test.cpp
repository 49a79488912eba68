// The device key that binds an offline unlock code to one device, and the CRC it is made of.
// The expected values were computed apart from this code, with the textbook bitwise CRC whose
// check value over "123456789" is 0x4B37.
#include "qor/otp/DeviceKey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(DeviceKeyTest, Crc16ModbusMatchesKnownAnswers) {
    const struct {
        std::string bytes;
        std::uint16_t crc;
    } cases[] = {
        {"123456789", 0x4B37},  // the algorithm's published check value
        {"", 0xFFFF},           // the initial value, with no final XOR
        // Bytes with the high bit set are taken as unsigned: a sign-extended byte would
        // disturb the upper half of the register.
        {"Gr\xC3\xBC\xC3\x9F\x65", 0xB01E},
        {"\xFF\x80", 0xE041},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Crc16Modbus(c.bytes), c.crc) << '"' << c.bytes << '"';
    }
}

TEST(DeviceKeyTest, OfflineDeviceKeyIsTheCrcOfTypeIdsAndSerialAsFourUpperCaseDigits) {
    const struct {
        std::uint32_t type, vid, pid;
        std::string serial;
        const char* key;  // of the text "%d%04X%04X%s"
    } cases[] = {
        {1, 0x0781, 0x5567, "4C530001230423116293", "705D"},  // "1078155674C530001230423116293"
        // Upper-case, zero-padded identifiers; the serial as it is, quote included.
        {33, 0x0ABC, 0x00EF, "O'Brien", "3499"},  // "330ABC00EFO'Brien"
        {1, 0, 0, "", "993E"},                    // "100000000"
        // A CRC below 0x1000 keeps its leading zeros.
        {12, 0x0411, 0x0001, "S4", "008F"},  // "1204110001S4"
        {1, 0x1234, 0xFFFF, "Gr\xC3\xBC\xC3\x9F\x65", "656E"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OfflineDeviceKey(c.type, c.vid, c.pid, c.serial), c.key)
            << c.type << " " << c.vid << " " << c.pid << " " << c.serial;
    }
}

}  // namespace
