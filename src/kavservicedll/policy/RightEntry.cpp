/*
 * Scores how well a rights row fits a device, and turns the decimal and hexadecimal fields of the
 * rights text into numbers. MatchScore stops at the first set field that differs, so a score grows
 * only with the fields a row sets and the device matches. Both parsers build their value in 32-bit
 * unsigned arithmetic and stop at the first character that is not a digit.
 */
#include "kavservicedll/policy/RightEntry.h"

#include "kavservicedll/devices/DeviceObject.h"
#include "platform/text.h"

int MatchScore(const RightEntry& entry, const DeviceObject& device) {
    // A row of another type never applies, however many other fields it matches.
    if (static_cast<std::int64_t>(device.GetDeviceType()) != entry.dwDeviceType) return 0;
    int score = 1;
    // Examples: type only gives 1; type and vendor id give 2; type and product id without a vendor
    // id also give 2; all four give 4; all four on a class row give 16.
    if (entry.dwVid != 0) {
        if (entry.dwVid != device.GetVid()) return 0;
        score = 2;
    }
    if (entry.dwPid != 0) {
        if (entry.dwPid != device.GetPid()) return 0;
        score += 1;
    }
    if (!entry.szSerialNo.empty()) {
        if (!plat::text::EqualsNoCaseAscii(entry.szSerialNo, device.GetSerialNo())) return 0;
        score += 1;
    }
    if (entry.IsClassEntry()) score *= 4;
    return score;
}

namespace rights_text {

std::int32_t ParseDecimal(std::string_view text) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    std::uint32_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
    // Negated in unsigned arithmetic: "-5" becomes 2^32 - 5, which converts to -5, and
    // "-2147483648" converts to the smallest int32.
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

std::uint32_t ParseHex(std::string_view text) {
    std::uint32_t value = 0;
    for (const char ch : text) {
        std::uint32_t digit;
        if (ch >= '0' && ch <= '9')
            digit = static_cast<std::uint32_t>(ch - '0');
        else if (ch >= 'a' && ch <= 'f')
            digit = static_cast<std::uint32_t>(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F')
            digit = static_cast<std::uint32_t>(ch - 'A' + 10);
        else
            break;
        // Example: "1aZ" stops at Z and gives 0x1a, that is 26.
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace rights_text
