/*
 * Packs a device mode with the trace and white-list flags into a right word and unpacks it again,
 * folding any mode other than allowed or read-only to blocked both ways.
 */
#include "kavservicedll/devices/RightWord.h"

namespace {

// For example, 2 gives ReadOnly, while 0 or 7 gives Blocked.
DeviceMode KnownMode(std::uint32_t value) {
    if (value == static_cast<std::uint32_t>(DeviceMode::Allowed)) return DeviceMode::Allowed;
    if (value == static_cast<std::uint32_t>(DeviceMode::ReadOnly)) return DeviceMode::ReadOnly;
    return DeviceMode::Blocked;
}

}  // namespace

RightWord MakeRightWord(DeviceMode mode, bool flagB, bool flagA) {
    // For example, ReadOnly with flag B set and flag A clear gives 0x102.
    RightWord word = static_cast<RightWord>(KnownMode(static_cast<std::uint32_t>(mode)));
    if (flagB) word |= right_word::kFlagB;
    if (flagA) word |= right_word::kFlagA;
    return word;
}

DecodedRight DecodeRightWord(RightWord word) {
    DecodedRight right;
    // For example, 0x305 has low byte 5, so it reads as blocked, with both flags set.
    right.mode = KnownMode(word & right_word::kModeMask);
    right.flagB = (word & right_word::kFlagB) != 0;
    right.flagA = (word & right_word::kFlagA) != 0;
    return right;
}
