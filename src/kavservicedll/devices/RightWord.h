// The form in which a right is applied to a device and stored with it: the device mode in the
// low byte, the trace flag (B) in bit 8 and the use-white-list flag (A) in bit 9.
#pragma once

#include <cstdint>

using RightWord = std::uint32_t;

enum class DeviceMode : std::uint32_t { Blocked = 0, Allowed = 1, ReadOnly = 2 };

namespace right_word {
inline constexpr RightWord kModeMask = 0xFF;
inline constexpr RightWord kFlagB = 0x100;  // trace file operations on the device's volumes
inline constexpr RightWord kFlagA = 0x200;  // writes must match the file white list
}  // namespace right_word

struct DecodedRight {
    DeviceMode mode = DeviceMode::Blocked;
    bool flagB = false;
    bool flagA = false;
};

// A right record: what the rights list finds for a device (its `RightResult`) and
// what the device keeps as its last right. Laid out as the 64-bit right word of event 202: the
// code in the low 32 bits, then the use-white-list byte and the trace byte. Two records are
// equal when the code and both flags are; that is how a change of a device's right shows.
// Flag B starts set, so a device that has had no right yet differs from any right
// found with tracing off.
struct DeviceLastRight {
    std::int32_t code = 0;      // right code (0 deny, 1 allow, 10 read-only, ...)
    bool useWhiteList = false;  // right flag A
    bool trace = true;          // right flag B

    bool operator==(const DeviceLastRight&) const = default;
};
static_assert(sizeof(DeviceLastRight) == 8);

// A mode other than allowed or read-only is written as blocked.
RightWord MakeRightWord(DeviceMode mode, bool flagB, bool flagA);
// A low byte other than 1 or 2 reads as blocked.
DecodedRight DecodeRightWord(RightWord word);
