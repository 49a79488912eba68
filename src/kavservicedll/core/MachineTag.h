// The machine tag: a short text that makes serial numbers of built-in devices unique to this
// computer, derived from the digits of the computer identity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr size_t kMaxMachineTagChars = 39;

// The identity's decimal digits (after the first "/", when it has one) read as one number of
// any length and written in base 36 (0-9, A-Z), cut to kMaxMachineTagChars; empty when there
// are no digits or only zeros. "DESKTOP-7K3L9Q2" gives "5PC".
std::string MachineTag(std::string_view computerIdentity);
