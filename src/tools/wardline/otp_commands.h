// `wardline otp make`: the administrator's generator of offline unlock codes, bound to the
// common name of the certificate the workstation checks them against.
#pragma once

#include "action.h"

namespace CLI {
class App;
}

namespace wardline {

void AddOtpCommands(CLI::App& app, Action& action);

}  // namespace wardline
