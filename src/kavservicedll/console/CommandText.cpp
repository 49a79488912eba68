/*
 * Base-10 number readers that mimic wcstol and its relatives, built on one digit scanner that
 * saturates instead of overflowing, plus argument slicing and UTF-8/UTF-16 conversion used by
 * every console command.
 */
#include "kavservicedll/console/CommandText.h"

#include <limits>

#include "platform/text.h"

namespace command_text {

namespace {

bool IsSpace(char16_t c) {
    // The C white-space set: space, and tab through carriage return (tab, line feed, vertical tab,
    // form feed, carriage return).
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// The sign and the digits' value, saturated at `limit`; `end` is where the digits stop.
std::uint64_t ReadDigits(std::u16string_view text, std::uint64_t limit, bool& negative,
                         size_t& end) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    const size_t firstDigit = i;
    std::uint64_t value = 0;
    bool saturated = false;
    // Digits after saturation are still consumed, so `end` lands past the whole digit run.
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - u'0');
        // The test avoids overflow. With limit 4294967295 and value 429496729, a next digit of 5
        // gives (4294967290)/10 = 429496729, which is not greater, so the value becomes exactly
        // the limit; a digit of 6 gives 429496728 and saturates.
        if (saturated || value > (limit - digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 + digit;
    }
    // Without any digit, `end` is 0 and the sign is dropped, so a lone "-" reads as a positive 0.
    end = i == firstDigit ? 0 : i;
    if (i == firstDigit) negative = false;
    return saturated ? limit : value;
}

}  // namespace

std::int32_t ReadInt(std::u16string_view text) {
    bool negative;
    size_t end;
    // The limit is 2^31, not 2^31-1, so "-2147483648" reads exactly; larger negative magnitudes
    // saturate to the same minimum.
    const std::uint64_t magnitude = ReadDigits(text, 0x80000000ull, negative, end);
    if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
    // Positive values above 0x7FFFFFFF clamp to the largest int32.
    return magnitude > 0x7FFFFFFF ? std::numeric_limits<std::int32_t>::max()
                                  : static_cast<std::int32_t>(magnitude);
}

std::uint32_t ReadUnsigned(std::u16string_view text, size_t* digitsEnd) {
    bool negative;
    size_t end;
    const std::uint64_t value = ReadDigits(text, 0xFFFFFFFFull, negative, end);
    if (digitsEnd) *digitsEnd = end;
    // A saturated (or exactly maximal) value is returned as the maximum whatever the sign;
    // otherwise a minus sign wraps, so "-1" gives 0xFFFFFFFF.
    if (value == 0xFFFFFFFFull) return 0xFFFFFFFFu;
    return negative ? static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(value))
                    : static_cast<std::uint32_t>(value);
}

std::uint64_t ReadUnsigned64(std::u16string_view text) {
    bool negative;
    size_t end;
    const std::uint64_t value = ReadDigits(text, ~0ull, negative, end);
    if (value == ~0ull) return value;
    return negative ? 0ull - value : value;
}

std::u16string_view AfterKey(std::u16string_view request, std::u16string_view key) {
    // The request is assumed to begin with `key`; the unit just after the key (its colon) is
    // skipped without being checked.
    if (request.size() <= key.size()) return {};
    return request.substr(key.size() + 1);
}

std::u16string Utf16(std::string_view utf8) {
    return plat::text::ToUtf16(utf8);
}

std::string Utf8(std::u16string_view text) {
    return plat::text::ToUtf8(text);
}

}  // namespace command_text
