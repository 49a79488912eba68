// One row of the rights table `thrusted` as the rights list holds it, the record FindRight
// yields, and how well a row fits a device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kavservicedll/devices/RightWord.h"

class DeviceObject;

// Right codes (`dwRight`), as the device list turns them into device modes; any other code
// denies.
namespace right_code {
inline constexpr std::int32_t kDeny = 0;
inline constexpr std::int32_t kAllow = 1;
inline constexpr std::int32_t kReadOnly = 10;
inline constexpr std::int32_t kTrustLevel2 = 101;
inline constexpr std::int32_t kTrustLevel2Too = 201;
inline constexpr std::int32_t kTrustLevel3 = 301;
inline constexpr std::int32_t kTrustLevel4 = 401;
inline constexpr std::int32_t kWiFiWithoutWire = 500;
}  // namespace right_code

// What FindRight gives: the right code, the use-white-list flag (A) and the trace flag (B). It
// is the device's last-right record, so a found right compares with the stored one as a whole.
using RightResult = DeviceLastRight;

// The file-types value that marks a class entry.
inline constexpr std::string_view kClassFileTypes = "class";

struct RightEntry {
    std::int32_t dwDeviceType =
        0;  // the device type catalogue's numbers; rows with 0 or less are never loaded
    std::uint32_t dwPid = 0;  // 0: any
    std::uint32_t dwVid = 0;  // 0: any
    std::string szSerialNo;   // UTF-8; empty: any
    std::int32_t dwRight = 0;
    bool use_whitelist = false;
    std::string file_types;    // free text; exactly "class" marks a class entry
    std::int32_t ft_rule = 1;  // 1 or 2

    // A class entry outweighs a normal one (its score is multiplied by 4) and is left out of the
    // rights text and the rights hash.
    bool IsClassEntry() const { return file_types == kClassFileTypes; }

    bool operator==(const RightEntry&) const = default;
};

// How well `entry` fits `device`: 0 when it does not apply; otherwise 1 for the type, 2 with
// the vendor id, one more each for the product id and the serial number (compared without
// regard to ASCII case), all times 4 for a class entry.
int MatchScore(const RightEntry& entry, const DeviceObject& device);

namespace rights_text {
// A decimal number: an optional sign, then digits up to the first other character; no digits
// give 0. Wraps modulo 2^32 as the 32-bit field it fills.
std::int32_t ParseDecimal(std::string_view text);
// Hexadecimal digits (either case) up to the first other character; none give 0. Wraps
// modulo 2^32.
std::uint32_t ParseHex(std::string_view text);
}  // namespace rights_text
