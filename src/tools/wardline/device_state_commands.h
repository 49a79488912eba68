// `wardline machine enable|disable ID`: a device node switched on or off as Device Manager
// does it, through Setup's class installer.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddDeviceStateCommands(CLI::App& machine, Action& action);

}  // namespace wardline
