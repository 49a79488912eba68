/*
 * Places the control socket in the model's kavflt subfolder.
 */
#include "platform/control_device_wire.h"

#include "platform/model/model.h"

namespace plat::device {

std::filesystem::path ControlSocketPath() {
    return model::Subfolder("kavflt") / "control";
}

}  // namespace plat::device
