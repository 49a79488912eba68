/*
 * Converts device times to and from the fixed text form. Formatting zero-pads each field to its
 * width. Parsing walks a table of field pointers, reading the digits of each field and then the
 * separator allowed after it.
 */
#include "kavservicedll/devices/DeviceTimeText.h"

#include <cstdint>
#include <cstdio>

namespace {

// A decimal field at `pos`; false when no digit is there. Values beyond 16 bits saturate.
bool ReadField(std::string_view text, size_t& pos, std::uint16_t& field) {
    const size_t start = pos;
    std::uint32_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
        // Saturating keeps a long digit run from overflowing: "70000" reads as 65535.
        if (value > 0xFFFF) value = 0xFFFF;
        ++pos;
    }
    if (pos == start) return false;
    field = static_cast<std::uint16_t>(value);
    return true;
}

bool ReadSeparator(std::string_view text, size_t& pos, std::string_view accepted) {
    if (pos >= text.size() || accepted.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

}  // namespace

std::string FormatDeviceTime(const plat::time::SYSTEMTIME& time) {
    char text[64];
    // Zero padding keeps texts with four-digit years at the same width, so comparing them as text
    // follows time order.
    std::snprintf(text, sizeof text, "%04d%c%02d%c%02d %02d%c%02d%c%02d", time.wYear, '-',
                  time.wMonth, '-', time.wDay, time.wHour, ':', time.wMinute, ':', time.wSecond);
    return text;
}

bool ParseDeviceTime(std::string_view text, plat::time::SYSTEMTIME& time) {
    time = {};
    size_t pos = 0;
    struct Step {
        std::uint16_t* field;
        std::string_view separatorAfter;  // empty for the last field
    };
    const Step steps[] = {{&time.wYear, "-/"}, {&time.wMonth, "-/"}, {&time.wDay, " "},
                          {&time.wHour, ":"},  {&time.wMinute, ":"}, {&time.wSecond, ""}};
    for (const Step& step : steps) {
        if (!ReadField(text, pos, *step.field)) return false;
        // The seconds have no separator after them, so any text after the seconds is not checked.
        if (!step.separatorAfter.empty() && !ReadSeparator(text, pos, step.separatorAfter)) {
            return false;
        }
    }
    return true;
}
