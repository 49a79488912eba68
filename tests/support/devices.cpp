#include "support/devices.h"

#include <gtest/gtest.h>

#include "support/temp_machine.h"

plat::devices::Change PlugTemplate(const std::string& name,
                                   const plat::devices::PlugOptions& options) {
    plat::devices::DeviceTemplate device;
    std::string message;
    plat::devices::Change change;
    if (!plat::devices::LoadTemplate(BinDir() / "devices" / (name + ".json"), device, message)) {
        ADD_FAILURE() << message;
        return change;
    }
    if (const plat::WinError e = plat::devices::Plug(device, options, change, message))
        ADD_FAILURE() << "plug " << name << ": error " << e << ": " << message;
    return change;
}
