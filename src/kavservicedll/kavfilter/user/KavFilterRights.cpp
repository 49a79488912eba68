// The right requests: one thread per request, which switches the device node where the device
// class asks for it and gives the device's volumes their action, retrying while they appear.
#include <atomic>
#include <system_error>
#include <thread>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/core/SecurityInfo.h"
#include "kavservicedll/devices/DeviceDriverBlocker.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "kavservicedll/kavfilter/user/ThreadExitRegistry.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/time.h"

// One request as copied into its own thread. sequence is taken from a process-wide counter and
// handed to the threads controller with the device id. controlMode may be forced to Driver when
// the control device is closed.
struct KavFilter::SetRightsRequest {
    std::u16string instanceId;
    RightWord action = 0;
    bool childrenOnly = false;
    ControlMode controlMode = ControlMode::Driver;
    std::uint32_t sequence = 0;
    DeviceType deviceType = 0;
};

namespace {

// First pause between volume attempts. Each pause is a quarter longer than the one before: 300,
// 375, 468, 585 ms and so on.
constexpr plat::DWORD kFirstWaitMs = 300;
constexpr int kVolumeAttempts = 15;
// Attempts in which every volume tried was set; they need not be consecutive, since the count is
// never reset.
constexpr int kFullSuccessesToEnd = 3;
// At most five checks 500 ms apart, so PrepareVolumeAccess waits about two seconds for volumes to
// appear.
constexpr int kVolumeAppearanceChecks = 5;
constexpr plat::DWORD kVolumeAppearanceWaitMs = 500;
constexpr std::int64_t kIphoneEnableIntervalSeconds = 10;
// Pause after switching an iPhone's node on, before the disabling request goes on; Close cuts it
// short.
constexpr plat::DWORD kIphoneSettleMs = 5000;

// The generic write, all and write-data rights a blocked or read-only volume loses.
constexpr plat::DWORD kVolumeWriteRights = 0x50000002;
// The only right granted on an allowed volume, and only to the three listed trustees.
constexpr plat::DWORD kFileWriteData = 0x2;

// Process-wide, as requests of every filter client share the device nodes they act on.
std::atomic<std::uint32_t> nextSequence{1};
// Starting at zero, the first disabling request in the process always enables the phone first.
std::atomic<std::int64_t> lastIphoneEnabling{0};  // seconds since 1970

// Every mode other than Allowed and ReadOnly, blocked included, maps to deny.
kavflt::KavAction KavActionFromMode(DeviceMode mode) {
    switch (mode) {
        case DeviceMode::Allowed:
            return kavflt::kAccessAllow;
        case DeviceMode::ReadOnly:
            return kavflt::kAccessReadOnly;
        default:
            return kavflt::kAccessDeny;
    }
}

// The right word that switches a device node fully on, with both flags cleared.
RightWord EnableWord() {
    return MakeRightWord(DeviceMode::Allowed, false, false);
}

}  // namespace

bool KavFilter::SetDeviceRights(std::u16string_view instanceId, RightWord action,
                                ControlMode controlMode, bool childrenOnly, DeviceType deviceType,
                                std::uint32_t /*trustLevel*/) {
    // The request is built here and copied into the thread's lambda, so the thread owns it after
    // this call returns.
    SetRightsRequest request{std::u16string(instanceId), action,    childrenOnly, controlMode,
                             nextSequence.fetch_add(1),  deviceType};
    // Without the control device no volume can be given an action, so only the node switch is
    // left.
    if (!IsOpen()) request.controlMode = ControlMode::Driver;
    KLOG_TO(log_, LogLevel::Debug, "starting set rights thread for: %d,%ws, action: %d, mode: %d",
            deviceType, instanceId, action, request.controlMode);
    // Counted before the thread exists, so that Close cannot miss a thread about to start.
    {
        std::lock_guard state(stateMutex_);
        ++runningRequests_;
    }
    try {
        // Detached: completion is tracked only through runningRequests_, which Close waits on.
        std::thread([this, request] { EnableFilteringThreadProc(request); }).detach();
    } catch (const std::system_error& error) {
        KLOG_TO(log_, LogLevel::Error, "Failed to start the set rights thread for: %ws, error: %d",
                instanceId, error.code().value());
        std::lock_guard state(stateMutex_);
        --runningRequests_;
        stateChanged_.notify_all();
        return false;
    }
    return true;
}

void KavFilter::EnableFilteringThreadProc(const SetRightsRequest& request) {
    // Registered first and left last: a newer request for the device waits for this thread.
    const ThreadExitRegistry::Registration registration = ThreadExitRegistry::Instance().Enter();
    RunRequest(request);
    std::lock_guard state(stateMutex_);
    // Decremented after RunRequest has finished every driver call; the notify wakes a Close or
    // destructor waiting for the count to reach zero.
    --runningRequests_;
    stateChanged_.notify_all();
}

void KavFilter::RunRequest(const SetRightsRequest& request) {
    const std::u16string& id = request.instanceId;
    // When the controller refuses the request, nothing is done for the device, and Remove is not
    // called because no entry was added.
    if (!threadsController_.Add(id, plat::process::CurrentThreadId(), request.sequence)) {
        KLOG_TO(log_, LogLevel::Info,
                "Filtering request refused by the threads controller seq# is: %d, right: %d, "
                "dev: %ws",
                request.sequence, request.action, id);
        KLOG_TO(log_, LogLevel::Info, "Device: %ws, not controlled, waited: %d, count: %d", id,
                kFirstWaitMs, 0);
        return;
    }
    KLOG_TO(log_, LogLevel::Info, "Device: %02d, %ws, action: x%08x, method: %d, children only: %s",
            request.deviceType, id, request.action, request.controlMode,
            request.childrenOnly ? "true" : "false");
    const DeviceMode mode = DecodeRightWord(request.action).mode;
    const DeviceDriverBlocker blocker(log_);
    // In Driver mode the volumes are filtered only when the node is switched on. In
    // DriverThenVolumeFilter mode the node is switched on for allowed and read-only devices and
    // left alone for blocked ones, whose volumes then get the deny action. Any other mode goes
    // straight to the volumes.
    bool filterVolumes = true;
    if (request.controlMode == ControlMode::Driver) {
        if (request.deviceType == device_type::kIPhone && mode != DeviceMode::Allowed)
            EnableIphoneBeforeDisabling(request);
        bool needReboot = false;
        if (!blocker.ControlDeviceDriver(id, request.action, request.childrenOnly, needReboot) &&
            request.deviceType != device_type::kLocalPrinter)
            KLOG_TO(log_, LogLevel::Warn, "Need reboot for: %ws", id);
        // A node that is switched off blocks the device; its volumes are not the driver's affair.
        filterVolumes = mode == DeviceMode::Allowed;
    } else if (request.controlMode == ControlMode::DriverThenVolumeFilter) {
        if (mode == DeviceMode::Allowed || mode == DeviceMode::ReadOnly) {
            bool needReboot = false;
            if (!blocker.ControlDeviceDriver(id, EnableWord(), request.childrenOnly, needReboot) &&
                request.deviceType != device_type::kLocalPrinter &&
                request.deviceType != device_type::kWebcam)
                KLOG_TO(log_, LogLevel::Warn, "Need reboot for: %ws", id);
        }
        PrepareVolumeAccess(request, mode);
    }
    plat::DWORD wait = kFirstWaitMs;
    int count = 0;
    bool controlled = false;
    if (filterVolumes) count = FilterVolumes(request, wait, controlled);
    // controlled is true when a stop or a cancellation ended the loop, so only a loop that ran out
    // or found no medium is logged here.
    if (count < 1 && !controlled)
        KLOG_TO(log_, LogLevel::Info, "Device: %ws, not controlled, waited: %d, count: %d", id,
                wait, count);
    threadsController_.Remove(id);
}

void KavFilter::EnableIphoneBeforeDisabling(const SetRightsRequest& request) {
    const std::int64_t now = plat::time::UnixNow();
    std::int64_t last = lastIphoneEnabling.load();
    KLOG_TO(log_, LogLevel::Debug, "%d seconds elasped since Enabling iPhone before disabling it",
            static_cast<int>(now - last));
    // Within ten seconds of the last enabling, any iPhone request skips it. Example: enabled at t,
    // a request at t+8 skips, one at t+11 enables again.
    if (now - last <= kIphoneEnableIntervalSeconds) return;
    // Of two requests at once only one enables the phone first.
    if (!lastIphoneEnabling.compare_exchange_strong(last, now)) return;
    KLOG_TO(log_, LogLevel::Info, "Enabling iPhone before disabling it!");
    bool needReboot = false;
    DeviceDriverBlocker(log_).ControlDeviceDriver(request.instanceId, EnableWord(),
                                                  request.childrenOnly, needReboot);
    // The wait's result is not needed: a stop is seen by the volume loop that follows.
    SleepUnlessStopped(kIphoneSettleMs);
}

void KavFilter::PrepareVolumeAccess(const SetRightsRequest& request, DeviceMode mode) {
    const std::u16string& id = request.instanceId;
    std::vector<std::u16string> volumes;
    for (int check = 0; check < kVolumeAppearanceChecks; ++check) {
        volumes = GetDeviceVolumes(id);
        // Stops at the first check that finds volumes, or when Close has asked to stop; a
        // cancellation returns without changing permissions.
        if (!volumes.empty() || Stopping()) break;
        if (threadsController_.IsCancelled(id)) {
            KLOG_TO(log_, LogLevel::Debug, "Filtering request was cancelled for: %ws, right: %d",
                    id, request.action);
            return;
        }
        if (!SleepUnlessStopped(kVolumeAppearanceWaitMs)) break;
    }
    if (volumes.empty()) return;
    // Only the first volume's permissions change. Example: a mount path "E:\" becomes "\\.\E:".
    std::u16string volumePath = u"\\\\.\\" + volumes.front();
    if (volumePath.ends_with(u'\\')) volumePath.pop_back();
    PermissionsChanger changer;
    if (mode == DeviceMode::Allowed) {
        changer.accessBits = kFileWriteData;
        changer.mode = PermissionsChanger::kGrant;
        changer.trustees = {plat::security::WinLocalSystemSid, plat::security::WinInteractiveSid,
                            plat::security::WinBuiltinAdministratorsSid};
        changer.match = PermissionsChanger::kListed;
    } else {
        changer.accessBits = kVolumeWriteRights;
        changer.mode = PermissionsChanger::kRevoke;
        // With no trustees listed and the unlisted ones matched, the write rights are revoked from
        // every trustee.
        changer.match = PermissionsChanger::kUnlisted;
    }
    SecurityInfo(log_).UpdateFilePermissions(volumePath, changer);
}

int KavFilter::FilterVolumes(const SetRightsRequest& request, plat::DWORD& wait, bool& controlled) {
    const std::u16string& id = request.instanceId;
    const DecodedRight right = DecodeRightWord(request.action);
    const kavflt::KavAction kavAction = KavActionFromMode(right.mode);
    // SATA controllers and SCSI card readers sit on buses the driver does not take by itself.
    const bool anyBus = request.deviceType == device_type::kSataController ||
                        request.deviceType == device_type::kCardReaderScsi;
    int count = 0;
    int fullSuccesses = 0;
    wait = kFirstWaitMs;
    // attempt grows only after a full pause, so at most 15 tries are made. Every exit before that
    // — stop, cancellation, no medium, or the third full success — breaks out at once.
    for (int attempt = 0; attempt < kVolumeAttempts;) {
        if (Stopping()) {
            controlled = true;
            break;
        }
        if (threadsController_.IsCancelled(id)) {
            KLOG_TO(log_, LogLevel::Debug, "Filtering request was cancelled for: %ws, right: %d",
                    id, request.action);
            controlled = true;
            break;
        }
        std::uint32_t volumes = 0;
        // flagB goes to the trace bit and flagA to the white-list bit, in EnableFiltering's
        // parameter order.
        count = EnableFiltering(id, kavAction, right.flagB, right.flagA, volumes, anyBus);
        if (count >= 1)
            KLOG_TO(log_, LogLevel::Debug,
                    "Enabled filtering on device: %ws, kavAction: %d, letters: %d/%d, last wait "
                    "time: %d",
                    id, right.mode, count, volumes, wait);
        if (count == -1) {
            KLOG_TO(log_, LogLevel::Debug, "No media in the device: %ws", id);
            break;
        }
        // A full success sets as many volumes as were tried. A partial result (say 1 of 2) keeps
        // retrying, since later volumes may still be appearing.
        if (count >= 1 && static_cast<std::uint32_t>(count) == volumes &&
            ++fullSuccesses >= kFullSuccessesToEnd)
            break;
        if (!SleepUnlessStopped(wait)) {
            controlled = true;
            break;
        }
        // wait is also returned to RunRequest, which logs the last pause used.
        wait += wait / 4;
        ++attempt;
    }
    // The result of the last attempt only: one that set volumes before a later 0 still reports 0.
    return count;
}
