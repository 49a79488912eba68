// `wardline service ...`: starting, stopping, querying and configuring services of the model.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddServiceCommands(CLI::App& app, Action& action);

}  // namespace wardline
