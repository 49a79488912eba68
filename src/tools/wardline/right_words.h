// The rights list's codes as words a newcomer can type and read: allow, read-only, deny.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wardline {

// "deny" 0, "allow" 1, "read-only" 10, "wifi-only" 500, or a decimal code as it is.
std::optional<std::uint32_t> RightCode(const std::string& word);
// The word of a code, "allow (trust N)" for the trust-level codes, else the number.
std::string RightWord(const std::string& code);

}  // namespace wardline
