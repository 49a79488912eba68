// `wardline machine templates|plug|unplug|devices`: the device simulator and the device tree.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddDeviceCommands(CLI::App& machine, Action& action);

}  // namespace wardline
