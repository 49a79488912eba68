// Plugging template devices into a test's workstation model from inside the test process.
#pragma once

#include <string>

#include "platform/device_sim.h"

// Plugs the installed template `name`; fails the test (and returns an empty change) on error.
plat::devices::Change PlugTemplate(const std::string& name,
                                   const plat::devices::PlugOptions& options = {});
