// The devices built into the default workstation: its PCI controllers with the system disk
// (Windows on C:, a data partition on D:) and a DVD drive, the wired and wireless network
// adapters, the USB host controller with its root hub, a keyboard and a USB printer. The DVD
// drive was moved to X:, as administrators often do, so that the first plugged drive is E:.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace plat::devices {

// Adds them to the model at Root(); machine init calls it once on a fresh model.
WinError AddBuiltInDevices(std::string& message);

}  // namespace plat::devices
