// The devices built into the default workstation: its PCI controllers with the system disk
// (C:) and a DVD drive (D:), the wired and wireless network adapters, the USB host controller
// with its root hub, a keyboard and a USB printer.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace plat::devices {

// Adds them to the model at Root(); machine init calls it once on a fresh model.
WinError AddBuiltInDevices(std::string& message);

}  // namespace plat::devices
