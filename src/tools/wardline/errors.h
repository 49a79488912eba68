// How the tool reports failures, and the exit codes that tell them apart.
#pragma once

#include <string_view>

#include "platform/win_types.h"

namespace CLI {
class App;
}

namespace wardline {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Prints "wardline: <what>: error N: <system message>" to stderr; returns kExitFailure.
int ReportError(std::string_view what, plat::WinError code);
// Prints "wardline: <message>" to stderr; returns kExitFailure.
int ReportFailure(std::string_view message);
// Prints the message and the command's usage to stderr; returns kExitUsage.
int ReportUsage(const CLI::App& command, std::string_view message);

// False, after saying why, when the workstation model cannot be used: there is none (and how to
// make one), it is for administrators only, or its database is damaged.
bool ModelPresent();

}  // namespace wardline
