// `wardline reg query|add|delete`: the registry of the model, in the manner of reg.exe.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddRegCommands(CLI::App& app, Action& action);

}  // namespace wardline
