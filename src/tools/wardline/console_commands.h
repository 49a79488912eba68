// `wardline console`, `devices`, `rights`, `setting`, `otp`: the administrator's console over
// the service's pipe.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddConsoleCommands(CLI::App& app, Action& action);

}  // namespace wardline
