// Enables or disables a device node through Setup, as Device Manager does, and tells whether
// Windows needs a restart for the change. The enforcement for devices whose class is controlled
// by switching their driver on and off; it keeps no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/RightWord.h"
#include "platform/setup.h"

class DeviceDriverBlocker {
public:
    explicit DeviceDriverBlocker(Logger& log = Logger::Instance()) : log_(log) {}

    // Enables the node when the right word's device mode is allowed (1), disables it for every
    // other mode; with `childrenOnly` its direct children instead. Without `childrenOnly`:
    // false exactly when the change was made and Windows needs a restart for it. With it:
    // true. `needReboot` is true when the node cannot be opened (then the result is false), or
    // when the change, or a child's, failed or needs a restart.
    bool ControlDeviceDriver(std::u16string_view instanceId, RightWord right, bool childrenOnly,
                             bool& needReboot) const;

    // The property change on one element: for an enable a global pass first, whose failure is
    // only logged, then the configuration-specific one. True when the change was made;
    // `needReboot` (written only then) tells whether Windows asks for a restart.
    bool ChangeStatus(plat::setup::DeviceInfoSet& set, const plat::setup::DeviceInfoData& element,
                      bool enable, bool& needReboot) const;

    // ControlDeviceDriver on each direct child of the element whose instance id is not in
    // `excluded`. False, with `needReboot` true, when any child's change failed or needs a
    // restart; a node without children gives true.
    bool ChangeChildrenStatus(const plat::setup::DeviceInfoData& element, RightWord right,
                              const std::vector<std::u16string>& excluded, bool& needReboot) const;

private:
    Logger& log_;
};
