// `wardline signature check|roots|trust`: an executable's code signature as the service checks
// it, and the workstation's trusted root certificates that signatures must chain to.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

// Adds the `signature` command and its subcommands.
void AddSigningCommands(CLI::App& app, Action& action);

}  // namespace wardline
