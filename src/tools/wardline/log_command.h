// `wardline log`: the service's devices log, newest rows last, optionally followed.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddLogCommand(CLI::App& app, Action& action);

}  // namespace wardline
