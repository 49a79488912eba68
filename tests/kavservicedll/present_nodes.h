// Finding one node of the workstation among the present ones, as enumeration would meet it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kavservicedll/devices/DeviceProperties.h"
#include "platform/setup.h"

// Fills `set` with every present node and `element` with the first whose instance id `wanted`
// accepts; false when there is none (or no set).
inline bool FindPresentNode(std::unique_ptr<plat::setup::DeviceInfoSet>& set,
                            const std::function<bool(const std::string&)>& wanted,
                            plat::setup::DeviceInfoData& element) {
    plat::WinError error = 0;
    set = plat::setup::DeviceInfoSet::GetClassDevs(
        u"", plat::setup::DIGCF_ALLCLASSES | plat::setup::DIGCF_PRESENT, error);
    if (!set) return false;
    for (plat::DWORD i = 0; set->EnumDeviceInfo(i, element) == plat::ERROR_SUCCESS; ++i) {
        std::string instanceId;
        ReadDeviceInstanceId(*set, element, instanceId);
        if (wanted(instanceId)) return true;
    }
    return false;
}
