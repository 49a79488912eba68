// Creation of the embedded default workstation.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace plat::model {

// Lays out the default workstation at Root(). An existing model is replaced only with `force`,
// and never while one of its services still runs. The model is built beside its final place
// and renamed into it, so an interrupted init leaves either the old model or the new one.
// On failure `message` says what went wrong.
WinError InitDefaultMachine(bool force, std::string& message);

}  // namespace plat::model
