// `wardline service list`: every service of the model with its type, state, process id and
// start type, as `sc query` shows them.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddServiceListCommand(CLI::App& service, Action& action);

}  // namespace wardline
