// Starts a program that the service trusts from its first instruction: suspended, announced to
// the service by its process id, then resumed.
#pragma once

#include <cstdint>
#include <string_view>

namespace qorpipes {

// The program's exit code, or 0xFFFFFFFF when it cannot be started, did not end within
// `timeoutMs` (0xFFFFFFFF waits without limit), or was not waited for (0).
std::uint32_t RunTrusted(std::u16string_view commandLine, std::uint32_t timeoutMs);

}  // namespace qorpipes
