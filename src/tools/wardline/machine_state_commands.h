// `wardline machine logon|logoff|net|show`: who works at the console and which network
// adapters are connected, changed as a user or a cable would, and shown.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

// Adds the commands below `machine`.
void AddMachineStateCommands(CLI::App& machine, Action& action);

}  // namespace wardline
