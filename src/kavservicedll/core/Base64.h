// Standard Base64 (RFC 4648 alphabet, padded, no line breaks), as the console's binary settings,
// the SMTP login and the stored SMTP password use it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

std::string Base64Encode(std::span<const std::uint8_t> bytes);
inline std::string Base64Encode(std::string_view text) {
    return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// The bytes of `text`; none when it is not Base64 (a character outside the alphabet, a length
// that is not a multiple of 4, padding in the middle).
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);
