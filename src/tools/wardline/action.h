// The command that the parsed command line selected. Parsing only records it; main runs it
// afterwards, so that a parse error and a failing command end with different exit codes.
#pragma once

#include <functional>

namespace wardline {

using Action = std::function<int()>;

}  // namespace wardline
