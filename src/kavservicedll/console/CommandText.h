// Reading the arguments of a console request: numbers as the C run-time reads them, and the
// pieces between colons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace command_text {

// wcstol/wcstoul/wcstoull with base 10: white space, a sign, then digits up to the first other
// character; no digit gives 0. A minus sign negates the unsigned forms modulo their width, and
// an unsigned value beyond its width reads as the largest one.
std::int32_t ReadInt(std::u16string_view text);
std::uint32_t ReadUnsigned(std::u16string_view text, size_t* digitsEnd = nullptr);
std::uint64_t ReadUnsigned64(std::u16string_view text);

// The text after the request's key and its colon ("GET:SETTING:mode.tray" gives "mode.tray");
// empty when the request is the bare key.
std::u16string_view AfterKey(std::u16string_view request, std::u16string_view key);

std::u16string Utf16(std::string_view utf8);
std::string Utf8(std::u16string_view text);

}  // namespace command_text
