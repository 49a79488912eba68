// The numeric result a sender takes from a short reply: the text after its first colon read as
// a hexadecimal number ("OK:00000000" gives 0, "FAILED:80070005" gives 0x80070005).
#pragma once

#include <cstdint>
#include <string_view>

namespace qorpipes {

inline constexpr std::uint32_t kReplyResultLimitBytes = 2048;

// `lastPiece` is the last received piece, up to its terminator; `totalBytes` all bytes of the
// reply. 0 unless 0 < totalBytes < 2048 and the piece holds a colon.
std::uint32_t ReplyResult(std::u16string_view lastPiece, std::uint64_t totalBytes);

// strtoul with base 16 on UTF-16 text: white space, a sign (minus negates modulo 2^32), an
// optional 0x, then digits up to the first other character; 0xFFFFFFFF beyond 32 bits.
std::uint32_t ParseHexNumber(std::u16string_view text);

}  // namespace qorpipes
