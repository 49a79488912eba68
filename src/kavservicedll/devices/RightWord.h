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

// A mode other than allowed or read-only is written as blocked.
RightWord MakeRightWord(DeviceMode mode, bool flagB, bool flagA);
// A low byte other than 1 or 2 reads as blocked.
DecodedRight DecodeRightWord(RightWord word);
