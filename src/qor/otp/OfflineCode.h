// Offline unlock codes: the text an administrator reads out to a user with no network, and
// what it says. The user types base 36; everything else works on the code's hexadecimal form:
//
//   device code   BBBB D S... CC      binding B, duration index D, start day S, check C
//   global code   F B K B B B D S... CC   F free, K a decimal digit for a computer access code
//
// The whole hexadecimal number is 1 modulo 251. The binding is a CRC-16/MODBUS over the device
// key (none for a global code) followed by the common name of the administrator's certificate,
// so only the holder of that name makes codes that bind. The start day counts days from
// 1970-01-01 less 14400.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace offline_code {

inline constexpr std::int64_t kStartDayBase = 14400;
inline constexpr std::int64_t kSecondsPerDay = 86400;
inline constexpr std::size_t kMinimumLength = 8;  // hexadecimal digits

// A code is global when it is typed without a leading '0' and has 10 characters or more.
bool LooksGlobal(std::string_view typed);

// The hexadecimal form (upper case) of a typed code: its leading '0's kept, the rest converted
// as one number from base 36. Nothing when a character is not a base-36 digit.
std::optional<std::string> ToHexForm(std::string_view typed);
// The reverse, for the code's maker: leading '0's kept, the rest in base 36 (upper case).
std::optional<std::string> ToTypedForm(std::string_view hex);

// Long enough, hexadecimal throughout, and 1 modulo 251.
bool PassesCheck(std::string_view hex);

// The four binding digits of a checked code.
std::string BindingDigits(std::string_view hex, bool global);
// CRC-16/MODBUS over `keyText` in upper case followed by the certificate name, as four
// upper-case hexadecimal digits.
std::string Binding(std::string_view keyText, std::string_view certificateName);
// A global code with a decimal digit at position 2 opens a computer, never a device.
bool IsComputerAccessCode(std::string_view hex, bool global);

// Minutes of validity of duration index `index` (0 for an index outside 1 to A).
std::uint32_t DurationMinutes(int index);
// The validity a code gives once accepted, in seconds.
std::int64_t DurationSeconds(std::string_view hex, bool global);
// The first second of the code's start day (seconds since 1970, UTC); saturates.
std::int64_t StartOfValidity(std::string_view hex, bool global);

// Expired at `now`: with the time the code was accepted, when it was accepted before its start
// day or its duration since then is over; in any case once its start day and its duration are
// over. Codes shorter than the minimum are expired.
bool IsExpired(std::string_view hex, std::optional<std::int64_t> accepted, bool global,
               std::int64_t now);

// Index of the shortest duration of exactly `minutes`, or nothing.
std::optional<int> DurationIndexOf(std::uint32_t minutes);

// The hexadecimal form of a new code: binding, duration index and start day (days since
// 1970), with the check digits that make it 1 modulo 251. A global code takes `freeDigit`
// (1 to F) first and a non-decimal digit at position 2, so that it opens devices.
std::string MakeHexCode(std::string_view binding, int durationIndex, std::int64_t startDay,
                        bool global, int freeDigit = 0xF);

}  // namespace offline_code
