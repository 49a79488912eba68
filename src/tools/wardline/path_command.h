// `wardline path`: where a Windows path of the workstation lies on this host, and back.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddPathCommand(CLI::App& app, Action& action);

}  // namespace wardline
