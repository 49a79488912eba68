// The volume side of the filter client: the volume map, the per-volume action sent to the
// driver, and the system disk.
#include <atomic>
#include <optional>
#include <sstream>
#include <string>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "platform/text.h"
#include "platform/time.h"

using plat::WinError;

namespace {

// Age in milliseconds up to which RefreshUsbEnumeratorIfNeeded reuses the volume map;
// MarkVolumeMapStale makes the next call rebuild it sooner.
constexpr plat::DWORD kVolumeMapLifetimeMs = 500;
// Device name sent with the allow action for each system disk path.
constexpr char16_t kSystemDiskDeviceName[] = u"internal system disk";

// The upper-case letter of a request that names a drive ("e:" or "E:") instead of a device.
std::optional<char16_t> DriveLetter(std::u16string_view id) {
    // Examples: "e:" gives 'E'; "E:\" fails on its length and "1:" fails the range check, so both
    // are taken as device ids.
    if (id.size() != 2 || id[1] != u':') return std::nullopt;
    const char16_t letter = id[0] >= u'a' && id[0] <= u'z' ? id[0] - u'a' + u'A' : id[0];
    if (letter < u'A' || letter > u'Z') return std::nullopt;
    return letter;
}

}  // namespace

// Returns how many volumes accepted the action, -1 when none did but at least one was not ready,
// and 0 when none did otherwise. Trace for three volumes answering not ready, success, success:
// count goes -1, 1, 2. A drive-letter request returns before the volumesFound_ listener is called.
int KavFilter::EnableFiltering(std::u16string_view instanceId, kavflt::KavAction kavAction,
                               bool trace, bool whiteList, std::uint32_t& volumeCount,
                               bool anyBus) {
    std::unique_lock hold(lock_);
    volumeCount = 0;
    const kavflt::KavAction action =
        kavAction | (trace ? kavflt::kActionTrace : 0) | (whiteList ? kavflt::kActionWhiteList : 0);
    // The request's id as given, such as "e:", is sent as the device name, while the volume name
    // is rebuilt in upper case.
    const std::u16string deviceName(instanceId);
    if (const std::optional<char16_t> letter = DriveLetter(instanceId)) {
        volumeCount = 1;
        const WinError e =
            SendVolumeAction(std::u16string{*letter, u':'}, action, deviceName, anyBus);
        if (e == plat::ERROR_SUCCESS) return 1;
        return e == plat::ERROR_NOT_READY ? -1 : 0;
    }
    std::uint64_t capacity = 0;
    std::vector<std::u16string> paths = GetDeviceVolumes(instanceId, &capacity);
    volumeCount = static_cast<std::uint32_t>(paths.size());
    int count = 0;
    for (const std::u16string& path : paths) {
        const WinError e = SendVolumeAction(path, action, deviceName, anyBus);
        if (e == plat::ERROR_SUCCESS) {
            count = count == -1 ? 1 : count + 1;
        } else if (e == plat::ERROR_NOT_READY) {
            if (count <= 0) count = -1;
        } else {
            KLOG_TO(log_, LogLevel::Error, "Failed to enable filtering, error code: %d, %ws, %ws",
                    e, path, instanceId);
        }
    }
    // The message needs every volume to have accepted; count != 0 also keeps paths.front() from
    // being read for a device with no volumes.
    if (count != 0 && static_cast<std::uint32_t>(count) == volumeCount)
        KLOG_TO(log_, LogLevel::Debug,
                "Successfully enabled filtering for device: \"%ws\" (%u), \"%ws\"", paths.front(),
                volumeCount, instanceId);
    // The device list's lock comes before this one where both are held (the list applies rights
    // and sends the default action under it), so the listener is told once this lock is
    // released.
    hold.unlock();
    // paths is moved only here, after its front was read for the log; capacity is what
    // GetDeviceVolumes reported.
    if (volumesFound_) volumesFound_(plat::text::ToUtf8(instanceId), capacity, std::move(paths));
    return count;
}

WinError KavFilter::SendVolumeAction(const std::u16string& volumeName, kavflt::KavAction action,
                                     const std::u16string& deviceName, bool anyBus) {
    // Callers such as EnableFiltering already hold lock_, so it is taken again here.
    std::lock_guard hold(lock_);
    if (!device_) return plat::ERROR_INVALID_HANDLE;
    const std::vector<std::uint8_t> input =
        kavflt::EncodeSetVolumeAction(volumeName, action, deviceName, anyBus);
    if (input.empty()) return plat::ERROR_INVALID_PARAMETER;  // names too long for one request
    // Stored under the case-folded name before the driver answers, so a later action for the same
    // volume replaces it and a rejected action is stored too.
    sentVolumeActions_[plat::text::FoldCase(volumeName)] = {volumeName, action, deviceName, anyBus};
    return Control(kavflt::IOCTL_FILTER_SET_VOLUME_ACTION, input);
}

void KavFilter::MakeSureInternalSystemDiskIsAlowed() {
    std::lock_guard hold(lock_);
    if (!device_) return;
    // Refreshed first so the system disk paths reflect the current volumes.
    RefreshUsbEnumeratorIfNeeded();
    for (const std::u16string& path : volumeMap_.SystemDiskPaths()) {
        // The driver refuses a volume it is not attached to; any other answer means it is.
        if (SendVolumeAction(path, kavflt::kAccessAllow, kSystemDiskDeviceName, false) !=
            plat::ERROR_INVALID_PARAMETER)
            KLOG_TO(log_, LogLevel::Warn, "The kavflt driver was attached to a system disk: %ws",
                    path);
    }
}

void KavFilter::RefreshUsbEnumeratorIfNeeded() {
    std::lock_guard hold(lock_);
    // Example: refreshed at tick 1000, a call at 1400 reuses the map and a call at 1500 rebuilds
    // it.
    if (volumeMapRefreshed_ && plat::time::GetTickCount() - volumeMapTick_ < kVolumeMapLifetimeMs)
        return;
    volumeMap_.Refresh();
    static std::atomic<bool> described = false;  // once in the process's life
    if (!described.exchange(true)) {
        std::ostringstream devices, volumes;
        volumeMap_.DumpDevices(devices);
        volumeMap_.DumpVolumes(volumes);
        KLOG_TO(log_, LogLevel::Debug, "%s", devices.str());
        KLOG_TO(log_, LogLevel::Debug, "%s", std::string(80, '-'));
        KLOG_TO(log_, LogLevel::Debug, "Volumes list:");
        KLOG_TO(log_, LogLevel::Debug, "%s", volumes.str());
        for (const std::u16string& path : volumeMap_.SystemDiskPaths())
            KLOG_TO(log_, LogLevel::Info, "System disk drive path: \"%ws\"", path);
    }
    volumeMapRefreshed_ = true;
    volumeMapTick_ = plat::time::GetTickCount();
}

// Forces the next RefreshUsbEnumeratorIfNeeded to rebuild the map whatever its age.
void KavFilter::MarkVolumeMapStale() {
    std::lock_guard hold(lock_);
    volumeMapRefreshed_ = false;
}

std::vector<std::u16string> KavFilter::GetDeviceVolumes(std::u16string_view instanceId,
                                                        std::uint64_t* capacity) {
    std::lock_guard hold(lock_);
    RefreshUsbEnumeratorIfNeeded();
    // capacity is filled by the volume map's lookup for this instance id.
    return volumeMap_.GetVolumeLettersForHwDeviceInstanceId(instanceId, capacity);
}
