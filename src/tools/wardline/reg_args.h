// The arguments of the reg commands in the manner of reg.exe: KEY first, then switches
// (/v NAME, /t TYPE, /d DATA, /f) in any order and case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wardline {

struct RegArgs {
    std::string key;
    std::optional<std::string> valueName;  // /v
    std::optional<std::string> type;       // /t
    std::optional<std::string> data;       // /d
    bool force = false;                    // /f
};

// Reads `words`, accepting only the switch letters in `allowed` (e.g. "vtdf"). On failure
// `message` says what is wrong.
bool ParseRegArgs(const std::vector<std::string>& words, std::string_view allowed, RegArgs& args,
                  std::string& message);

}  // namespace wardline
