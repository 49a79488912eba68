/*
 * Walks the present device nodes of the registered setup classes, lets the class candidates made
 * for each node's class GUID recognise it, and reports started or failing nodes to the device
 * list, which then disconnects the listed devices the walk did not meet. One walk needs ClearSeen,
 * then SetConnected for each met node, then MarkAbsentDisconnected, in that order. The busy_ flag
 * keeps walks from overlapping with each other and with a re-enable. The stopped_ flag, once set
 * by a stopping re-enable, turns every later walk down.
 */
#include "kavservicedll/devices/Enumerator.h"

#include <memory>
#include <mutex>
#include <vector>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DeviceClassRegistry.h"
#include "kavservicedll/devices/DevicesStorageList.h"
#include "kavservicedll/policy/RightsList.h"
#include "platform/guid.h"
#include "platform/setup.h"

// Built on the first call over the list's, the rights list's and the log's own instances.
Enumerator& Enumerator::Instance() {
    static Enumerator enumerator(DevicesStorageList::Instance(), CRightsList::Instance(),
                                 Logger::Instance());
    return enumerator;
}

Enumerator::Enumerator(DevicesStorageList& devices, const CRightsList& rights, Logger& log)
    : devices_(devices), rights_(rights), log_(log) {}

bool Enumerator::Enumerate(bool volumeArrived) {
    KLOG_TO(log_, LogLevel::Debug, "Enumerating devices ... volumeArrived: %s",
            volumeArrived ? "yes" : "no");
    // A walk requested while busy_ or stopped_ is set returns false without touching the list.
    if (busy_ || stopped_) return false;
    busy_ = 1;
    const DeviceClassRegistry& registry = DeviceClassRegistry::Instance();
    // A null set ends the loop at once, though ClearSeen and MarkAbsentDisconnected still run
    // around it.
    const std::unique_ptr<plat::setup::DeviceInfoSet> set = registry.BuildDeviceInfoSet();
    devices_.ClearSeen();
    plat::setup::DeviceInfoData element;
    // Indices are tried from 0 upward; the first index that does not return success ends the walk.
    for (plat::DWORD index = 0; set && set->EnumDeviceInfo(index, element) == plat::ERROR_SUCCESS;
         ++index) {
        plat::GUID classGuid{};
        if (!plat::GuidFromString(element.classGuid, classGuid)) continue;
        // Each registered class for the GUID gives one fresh candidate, tried in the registry's
        // order.
        for (std::unique_ptr<DeviceObject>& candidate : registry.CreateCandidates(classGuid)) {
            if (!candidate->ParseDeviceInfo(*set, element) || !candidate->IsDeviceOfClass())
                continue;
            plat::DWORD status = 0;
            plat::DWORD problem = 0;
            // When the status cannot be read, the next candidate is tried on the same element
            // rather than ending its examination.
            if (plat::setup::CM_Get_DevNode_Status(status, problem, element.devInst) !=
                plat::setup::CR_SUCCESS)
                continue;
            // A node present but neither started nor failing is idle: not met in this walk.
            if (status & (plat::setup::DN_STARTED | plat::setup::DN_HAS_PROBLEM))
                devices_.SetConnected(candidate, status, volumeArrived);
            // The first candidate that recognised the element ends its examination; the later
            // ones are destroyed unexamined with the list.
            break;
        }
    }
    devices_.MarkAbsentDisconnected();
    busy_ = 0;
    KLOG_TO(log_, LogLevel::Debug, "Finished enumerating devices.");
    return true;
}

bool Enumerator::ReEnableAll(bool stopping) {
    // While busy_ is set, any Enumerate call returns false; stopped_ is never cleared, so after a
    // stopping call no walk runs again.
    busy_ = 1;
    if (stopping) stopped_ = 1;
    {
        // The list's lock is held for the whole loop so Count and GetAt stay consistent; a null
        // device ends the loop.
        std::lock_guard hold(devices_.lock());
        KLOG_TO(log_, LogLevel::Debug, "%d devices to re-enable",
                static_cast<int>(devices_.Count()));
        for (size_t index = 0; index < devices_.Count(); ++index) {
            DeviceObject* device = devices_.GetAt(index);
            if (!device) break;
            if (!device->IsConnected()) continue;
            const ControlMode control = device->GetControlMode();
            // For example, a driver-controlled device whose right code is 0 gets its driver back,
            // one with code 1 or 10 is skipped, and a volume-filter device is always given back.
            if (control == ControlMode::Driver || control == ControlMode::DriverThenVolumeFilter) {
                const std::uint32_t code = rights_.FindRight(*device).code;
                if (code == 1 || code == 10) continue;  // its driver is already enabled
            }
            KLOG_TO(log_, LogLevel::Debug, "Re-enabling device: %d, %s", static_cast<int>(index),
                    device->GetDeviceId());
            device->GiveBack();
        }
    }
    busy_ = 0;
    return false;
}
