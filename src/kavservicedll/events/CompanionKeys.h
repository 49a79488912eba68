// The key and initialisation vector of the companion application's offline events file
// (AES-128-CBC). The companion application writes the file with the same two values, so they
// are part of the interface with it and change only together with it.
#pragma once

#include <array>
#include <cstdint>

namespace companion_keys {

inline constexpr char kKeyText[] = "Vn2-Ofl!Ev3nts#K";
inline constexpr char kIvText[] = "Qor:Vault@ne2iv.";
static_assert(sizeof kKeyText == 17 && sizeof kIvText == 17, "16 characters each");

// The 16 bytes of a value, built when needed rather than kept as one block of key material.
inline std::array<std::uint8_t, 16> Bytes(const char (&text)[17]) {
    std::array<std::uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(text[i]);
    return bytes;
}

}  // namespace companion_keys
