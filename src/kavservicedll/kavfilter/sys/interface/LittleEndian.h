// Reading and writing the little-endian numbers and UTF-16 texts of the control records and
// trace records, at any byte offset (the records do not keep their fields aligned).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavflt::le {

inline std::uint16_t ReadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(ReadU16(p)) |
           (static_cast<std::uint32_t>(ReadU16(p + 2)) << 16);
}
inline std::uint64_t ReadU64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(ReadU32(p)) |
           (static_cast<std::uint64_t>(ReadU32(p + 4)) << 32);
}

inline void WriteU16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void WriteU32(std::uint8_t* p, std::uint32_t value) {
    WriteU16(p, static_cast<std::uint16_t>(value));
    WriteU16(p + 2, static_cast<std::uint16_t>(value >> 16));
}
inline void WriteU64(std::uint8_t* p, std::uint64_t value) {
    WriteU32(p, static_cast<std::uint32_t>(value));
    WriteU32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

// Writes the characters of `text` and returns the position after them (no NUL added).
inline std::uint8_t* WriteText(std::uint8_t* p, std::u16string_view text) {
    for (char16_t c : text) {
        WriteU16(p, c);
        p += 2;
    }
    return p;
}

// The text of `chars` characters at `p`, cut at its first NUL.
inline std::u16string ReadText(const std::uint8_t* p, std::size_t chars) {
    std::u16string text;
    for (std::size_t i = 0; i < chars; ++i) {
        char16_t c = ReadU16(p + 2 * i);
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

}  // namespace kavflt::le
