// `wardline driver ...`: the filter driver's control device "\\.\KavFlt" from the command line,
// one verb per call or a session of verbs read from standard input.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddDriverCommands(CLI::App& app, Action& action);

}  // namespace wardline
