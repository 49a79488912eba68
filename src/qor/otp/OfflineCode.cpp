/*
 * Turns typed unlock codes into their hexadecimal form, and reads or builds that form. ConvertBase
 * moves between base 36 and base 16, and PassesCheck demands the minimum length, hex digits and a
 * remainder of 1 modulo 251. The position helpers read binding, duration and start day at offsets
 * that a global code shifts by two. IsExpired joins StartOfValidity and DurationSeconds with the
 * acceptance time, and MakeHexCode lays out the same fields and appends the check digits last.
 */
#include "qor/otp/OfflineCode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <limits>
#include <vector>

#include "qor/otp/DeviceKey.h"

namespace offline_code {

namespace {

constexpr std::uint32_t kCheckModulus = 251;
constexpr std::size_t kCheckDigits = 2;
constexpr std::size_t kMaxStartDayDigits = 13;
// Index 1 is 30 minutes and index A is 43200 minutes, thirty days; the code's duration digit picks
// one.
constexpr std::array<std::uint32_t, 10> kMinutes = {30,   60,   120,  240,   480,
                                                    1440, 2880, 7200, 20160, 43200};
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

int DigitValue(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'z')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
        value = c - 'A' + 10;
    return value < base ? value : -1;
}

// Rewrites the digits of `text` from one base to another; leading '0's are kept as they are.
std::optional<std::string> ConvertBase(std::string_view text, int from, int to) {
    // npos for an all-'0' text; the minimum turns it into the text's length, so "000" comes back
    // as "000".
    const std::size_t zeros = std::min(text.find_first_not_of('0'), text.size());
    std::vector<int> number;  // digits in base `to`, least significant first
    // Each digit multiplies the number so far by `from` and adds itself, carrying upward; "10"
    // from 36 gives [1], then 36 as [4, 2], read back as "24".
    for (const char c : text.substr(zeros)) {
        int carry = DigitValue(c, from);
        if (carry < 0) return std::nullopt;
        for (int& digit : number) {
            const int value = digit * from + carry;
            digit = value % to;
            carry = value / to;
        }
        for (; carry > 0; carry /= to) number.push_back(carry % to);
    }
    std::string converted(zeros, '0');
    for (auto digit = number.rbegin(); digit != number.rend(); ++digit)
        converted += kDigits[*digit];
    return converted;
}

std::uint32_t Remainder(std::string_view hex) {
    std::uint32_t remainder = 0;
    // Horner's rule modulo 251: "1F" gives 1, then (1×16 + 15) mod 251 = 31.
    for (const char c : hex) remainder = (remainder * 16 + DigitValue(c, 16)) % kCheckModulus;
    return remainder;
}

// The time acceptance came from a database row, the clock from the machine: a sum past the end
// of the 64-bit range stays at its end ("never") instead of wrapping into the past.
std::int64_t SaturatingAdd(std::int64_t time, std::int64_t seconds) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(time, seconds, &sum)) return sum;
    return seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
}

std::size_t DurationPosition(bool global) {
    // A global code's duration digit follows F, K and the four binding digits at positions 0 to 5;
    // a device code's follows its four binding digits.
    return global ? 6 : 4;
}

}  // namespace

bool LooksGlobal(std::string_view typed) {
    return typed.size() >= 10 && typed.front() != '0';
}

std::optional<std::string> ToHexForm(std::string_view typed) {
    if (typed.empty()) return std::nullopt;
    return ConvertBase(typed, 36, 16);
}

std::optional<std::string> ToTypedForm(std::string_view hex) {
    if (hex.empty()) return std::nullopt;
    return ConvertBase(hex, 16, 36);
}

bool PassesCheck(std::string_view hex) {
    if (hex.size() < kMinimumLength) return false;
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return DigitValue(c, 16) >= 0; }))
        return false;
    return Remainder(hex) == 1;
}

std::string BindingDigits(std::string_view hex, bool global) {
    if (hex.size() < 6) return {};
    std::string digits =
        global ? std::string{hex[1], hex[3], hex[4], hex[5]} : std::string(hex.substr(0, 4));
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digits;
}

std::string Binding(std::string_view keyText, std::string_view certificateName) {
    std::string text(keyText);
    // Only the key is upper-cased; the certificate name is hashed as given.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    text.append(certificateName);
    char digits[5];
    std::snprintf(digits, sizeof digits, "%04X", Crc16Modbus(text));
    return digits;
}

bool IsComputerAccessCode(std::string_view hex, bool global) {
    return global && hex.size() > 2 && hex[2] >= '0' && hex[2] <= '9';
}

std::uint32_t DurationMinutes(int index) {
    // 1-based: 0 and B to F give 0 minutes.
    return index >= 1 && index <= static_cast<int>(kMinutes.size()) ? kMinutes[index - 1] : 0;
}

std::int64_t DurationSeconds(std::string_view hex, bool global) {
    const std::size_t at = DurationPosition(global);
    if (hex.size() <= at) return 0;
    return static_cast<std::int64_t>(DurationMinutes(DigitValue(hex[at], 16))) * 60;
}

std::int64_t StartOfValidity(std::string_view hex, bool global) {
    const std::size_t from = DurationPosition(global) + 1;
    std::int64_t days = 0;
    // The start day is the digits between the duration digit and the two check digits, at most 13:
    // device code ABCD 3 4E2 CC gives 0x4E2 = 1250 days, so the start is (1250 + 14400) × 86400.
    if (hex.size() > from + kCheckDigits) {
        const std::size_t length = std::min(hex.size() - kCheckDigits - from, kMaxStartDayDigits);
        for (const char c : hex.substr(from, length)) days = days * 16 + DigitValue(c, 16);
    }
    // Thirteen digits make days far past any clock: such a start never comes.
    constexpr std::int64_t kLastDay =
        std::numeric_limits<std::int64_t>::max() / kSecondsPerDay - kStartDayBase - 2 * 366;
    if (days < 0 || days > kLastDay) return std::numeric_limits<std::int64_t>::max() / 2;
    return (days + kStartDayBase) * kSecondsPerDay;
}

bool IsExpired(std::string_view hex, std::optional<std::int64_t> accepted, bool global,
               std::int64_t now) {
    if (hex.size() < kMinimumLength) return true;
    const std::int64_t start = StartOfValidity(hex, global);
    const std::int64_t duration = DurationSeconds(hex, global);
    // Accepting before the start day, or outliving acceptance plus duration, expires the code even
    // inside the window below.
    if (accepted && (*accepted < start || now > SaturatingAdd(*accepted, duration))) return true;
    // Every code ends one day after start plus duration: a 30-minute code expires 1800 + 86400
    // seconds after the first second of its start day.
    return now >= SaturatingAdd(SaturatingAdd(start, duration), kSecondsPerDay);
}

std::optional<int> DurationIndexOf(std::uint32_t minutes) {
    const auto found = std::find(kMinutes.begin(), kMinutes.end(), minutes);
    if (found == kMinutes.end()) return std::nullopt;
    return static_cast<int>(found - kMinutes.begin()) + 1;
}

std::string MakeHexCode(std::string_view binding, int durationIndex, std::int64_t startDay,
                        bool global, int freeDigit) {
    char day[24];
    std::snprintf(
        day, sizeof day, "%llX",
        static_cast<unsigned long long>(std::max<std::int64_t>(startDay - kStartDayBase, 0)));
    std::string code;
    if (global) {
        // 'A' at position 2: a code that unlocks devices, not a computer access code.
        code = {kDigits[freeDigit & 0xF], binding[0], 'A', binding[1], binding[2], binding[3]};
    } else {
        code = std::string(binding.substr(0, 4));
    }
    code += kDigits[durationIndex & 0xF];
    code += day;
    // Two more digits c make the number code × 256 + c; c = 1 − code × 256 (mod 251) < 256.
    const std::uint32_t check =
        (1 + kCheckModulus * 256 - (Remainder(code) * 256) % kCheckModulus) % kCheckModulus;
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", check);
    return code + digits;
}

}  // namespace offline_code
