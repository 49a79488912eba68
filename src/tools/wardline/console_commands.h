// `wardline console`, `devices`, `rights`, `setting`: the administrator's console over the
// service's pipe.
#pragma once

#include <string>

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddConsoleCommands(CLI::App& app, Action& action);

// `wardline otp CODE`: hands the running service an offline unlock code as the console does;
// prints whether it was accepted.
int SendOfflineCode(const std::string& code, bool json);

}  // namespace wardline
