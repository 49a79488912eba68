// `wardline notifier`: stands in for the tray notifier and the console's own pipe, printing
// every message the service sends them.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddNotifierCommand(CLI::App& app, Action& action);

}  // namespace wardline
