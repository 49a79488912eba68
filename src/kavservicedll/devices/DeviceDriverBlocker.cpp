/*
 * Enables or disables a device node with Setup property-change passes, and handles one level of
 * children by walking the configuration-manager tree. ControlDeviceDriver opens the node by
 * instance id in a fresh device-info list. It then calls either ChangeStatus on the node or
 * ChangeChildrenStatus, which calls ControlDeviceDriver again for each child that is not excluded.
 * ChangeStatus runs PropertyChangePass once or twice, then reads the node's install flags to learn
 * whether Windows wants a restart. Errors travel through the thread's last-error value so that the
 * log lines can report them.
 */
#include "kavservicedll/devices/DeviceDriverBlocker.h"

#include <algorithm>
#include <memory>

#include "platform/text.h"

using namespace plat;
using namespace plat::setup;

namespace {

// One SetupDiSetClassInstallParams + SetupDiCallClassInstaller pass; 0 for success, else 1
// when the first call failed and 2 when the second did. Failures set the thread's last error,
// as the Windows calls do.
int PropertyChangePass(DeviceInfoSet& set, const DeviceInfoData& element, DWORD stateChange,
                       DWORD scope) {
    PropChangeParams params;
    params.classInstallHeader.installFunction = DIF_PROPERTYCHANGE;
    params.stateChange = stateChange;
    params.scope = scope;
    // A hardware profile of 0 means the current profile; the header's installFunction tells Setup
    // which kind of params these are.
    params.hwProfile = 0;
    if (const WinError e =
            set.SetClassInstallParams(element, &params.classInstallHeader, sizeof params)) {
        // The error goes into the thread's last error because the return value only tells which of
        // the two calls failed.
        SetLastError(e);
        return 1;
    }
    if (const WinError e = set.CallClassInstaller(DIF_PROPERTYCHANGE, element)) {
        SetLastError(e);
        return 2;
    }
    return 0;
}

// The instance id of a node; empty when it cannot be read.
std::u16string DeviceId(DEVINST devInst) {
    DWORD chars = 0;
    // Any configuration-manager failure gives an empty id, which ChangeChildrenStatus skips.
    if (CM_Get_Device_ID_Size(chars, devInst) != CR_SUCCESS) return {};
    // The size does not count the terminator, so the buffer gets one more character for it; resize
    // then drops it so the string holds only the id.
    std::u16string id(chars + 1, u'\0');
    if (CM_Get_Device_ID(devInst, id.data(), chars + 1) != CR_SUCCESS) return {};
    id.resize(chars);
    return id;
}

}  // namespace

bool DeviceDriverBlocker::ControlDeviceDriver(std::u16string_view instanceId, RightWord right,
                                              bool childrenOnly, bool& needReboot) const {
    // Cleared first so that every return path leaves a defined value.
    needReboot = false;
    // A fresh list on each call, so nothing is carried from one call to the next.
    const std::unique_ptr<DeviceInfoSet> set = DeviceInfoSet::CreateDeviceInfoList();
    DeviceInfoData element;
    if (const WinError e = set->OpenDeviceInfo(instanceId, element)) {
        // A device that is gone already: only a restart can settle it.
        SetLastError(e);
        needReboot = true;
        return false;
    }
    // Only mode 1 enables; after kModeMask is applied, 0, 2 or any other mode disables.
    const bool enable = (right & right_word::kModeMask) == 1;
    if (!childrenOnly) {
        bool restart = false;
        if (!ChangeStatus(*set, element, enable, restart)) {
            needReboot = true;
            if (enable)
                KLOG_TO(log_, LogLevel::Error,
                        "DeviceDriverBlocker, failed to enable device, need reboot is: %d",
                        static_cast<int>(restart));
            else
                KLOG_TO(log_, LogLevel::Error,
                        "DeviceDriverBlocker, failed to disable device, need reboot is: %d",
                        static_cast<int>(restart));
        }
        // restart stays false when ChangeStatus fails, because ChangeStatus writes it only on
        // success. A failure therefore returns true with needReboot set, and false comes only from
        // a change that succeeded and asked for a restart.
        return !restart;
    }
    // needReboot here receives the children's combined flag, and a false result forces it to true.
    if (!ChangeChildrenStatus(element, right, {}, needReboot)) {
        needReboot = true;
        if (enable)
            KLOG_TO(log_, LogLevel::Error,
                    "DeviceDriverBlocker, failed to change children status to enabled!");
        else
            KLOG_TO(log_, LogLevel::Error,
                    "DeviceDriverBlocker, failed to change children status to disabled!");
    }
    // The children path returns true whatever happened; callers learn of trouble only through
    // needReboot.
    return true;
}

bool DeviceDriverBlocker::ChangeStatus(DeviceInfoSet& set, const DeviceInfoData& element,
                                       bool enable, bool& needReboot) const {
    if (enable) {
        // Clears a global disable too; whatever it meets, the main pass below decides.
        const WinError before = GetLastError();
        // Result 0, a success, has no case and logs nothing.
        switch (PropertyChangePass(set, element, DICS_ENABLE, DICS_FLAG_GLOBAL)) {
            case 1:
                KLOG_TO(log_, LogLevel::Error,
                        "SetupDiSetClassInstallParams failed, error: %d, bEnable: %d",
                        GetLastError(), static_cast<int>(enable));
                break;
            case 2:
                KLOG_TO(log_, LogLevel::Error,
                        "SetupDiCallClassInstaller failed, error: %d, bEnable: %d", GetLastError(),
                        static_cast<int>(enable));
                break;
        }
        SetLastError(before);
    }
    // The main pass uses DICS_FLAG_CONFIGSPECIFIC for both enable and disable; a disable runs only
    // this pass.
    if (PropertyChangePass(set, element, enable ? DICS_ENABLE : DICS_DISABLE,
                           DICS_FLAG_CONFIGSPECIFIC) != 0) {
        KLOG_TO(log_, LogLevel::Error,
                "SetupDiSetClassInstallParams failed, error: %d, bEnable: %d", GetLastError(),
                static_cast<int>(enable));
        return false;
    }
    DeviceInstallParams params;
    if (const WinError e = set.GetDeviceInstallParams(element, params)) {
        SetLastError(e);
        KLOG_TO(log_, LogLevel::Error,
                "SetupDiGetDeviceInstallParams failed, error: %d, bEnable: %d", GetLastError(),
                static_cast<int>(enable));
        return false;
    }
    // Setup sets either flag when the change takes effect only after a restart, and either one
    // counts.
    needReboot = (params.flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0;
    return true;
}

bool DeviceDriverBlocker::ChangeChildrenStatus(const DeviceInfoData& element, RightWord right,
                                               const std::vector<std::u16string>& excluded,
                                               bool& needReboot) const {
    // Every child counts: one that failed or needs a restart is not hidden by a later one.
    bool result = true;
    needReboot = false;
    DEVINST child = 0;
    // The next sibling is fetched before the current child is handled, so the `continue` below
    // still moves on. The walk ends when CM_Get_Sibling fails after the last child.
    for (CONFIGRET cr = CM_Get_Child(child, element.devInst); cr == CR_SUCCESS;) {
        const DEVINST current = child;
        cr = CM_Get_Sibling(child, current);
        const std::u16string id = DeviceId(current);
        // The comparison ignores case; a child whose id cannot be read is skipped as well.
        if (id.empty() || std::any_of(excluded.begin(), excluded.end(), [&](const auto& skip) {
                return text::EqualsNoCase(skip, id);
            }))
            continue;
        bool childReboot = false;
        // With childrenOnly false, each child itself is changed, not its own children.
        // ControlDeviceDriver returns false only for a change that succeeded and needs a restart;
        // a child that failed or could not be opened shows only through childReboot.
        if (!ControlDeviceDriver(id, right, false, childReboot)) result = false;
        needReboot = needReboot || childReboot;
    }
    return result;
}
