// `wardline machine ...`: creating the workstation model and installing the product into it.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddMachineCommands(CLI::App& app, Action& action);

}  // namespace wardline
