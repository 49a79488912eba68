// Registry value data as the reg command reads it from /d and prints it in query results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace wardline {

// The bytes of a value of `type` written as `text`: texts in UTF-16 with their terminating NUL;
// REG_MULTI_SZ items separated by the two characters "\0"; REG_DWORD and REG_QWORD in decimal
// or 0x hex; REG_BINARY as hex digits. On failure `message` says what is wrong.
bool EncodeRegData(plat::DWORD type, std::string_view text, std::vector<std::uint8_t>& data,
                   std::string& message);

// The data as reg query shows it: numbers as 0x hex, binary as hex digits, texts up to their
// terminator, REG_MULTI_SZ items joined with "\0". Data that does not fit its type is shown as
// hex digits.
std::string FormatRegData(plat::DWORD type, const std::vector<std::uint8_t>& data);

// The type's name, or its number in hex for types without one.
std::string RegTypeLabel(plat::DWORD type);

}  // namespace wardline
