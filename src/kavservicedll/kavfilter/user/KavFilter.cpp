/*
 * Drives the filter driver from the service side: Open starts the driver's service if needed,
 * waits for it, opens the control device and sends the first commands, then starts a watch thread.
 * Every driver command goes through Control under lock_. Commands that succeed or are attempted
 * are also recorded (default action, trusted processes, white list, volume actions), so that when
 * the watch sees the device lost and reopened, SendEverythingAgain can replay them in order. stop_
 * and runningRequests_, guarded by stateMutex_, let Close and the destructor wake sleeping threads
 * and wait for every request thread before tearing down.
 */
#include "kavservicedll/kavfilter/user/KavFilter.h"

#include <algorithm>
#include <system_error>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"
#include "kavservicedll/kavfilter/sys/interface/LittleEndian.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/time.h"
#include "qor/ProductInfo.h"

namespace scm = plat::scm;
using plat::WinError;

namespace {

constexpr char16_t kDevicePath[] = u"\\\\.\\KavFlt";
constexpr char16_t kDeviceIoControlFailed[] = u"DeviceIoControl failed!\n";
// The service is opened only to query its configuration and status and to start it; Open needs no
// other right.
constexpr plat::DWORD kServiceAccess = plat::security::STANDARD_RIGHTS_REQUIRED |
                                       scm::SERVICE_QUERY_CONFIG | scm::SERVICE_QUERY_STATUS |
                                       scm::SERVICE_START;
// Poll interval while WaitForStart watches a pending start.
constexpr plat::DWORD kStartPollMs = 50;
// How long a start without a wait hint may go without progress.
constexpr plat::DWORD kLeastStartWaitMs = 1000;
// How often the watch over the driver looks for Close while the driver is there, and for the
// driver while it is gone.
constexpr plat::DWORD kWatchSliceMs = 200;
// Gap between tries to reopen the device after the driver is lost; each try waits on the stop
// flag, so Close ends the retries within this time.
constexpr plat::DWORD kReopenPollMs = 50;

}  // namespace

// Built on first call from the process logger; later calls return the same object.
KavFilter& KavFilter::Instance() {
    static KavFilter filter(Logger::Instance());
    return filter;
}

KavFilter::KavFilter(Logger& log) : log_(log), threadsController_(log) {}

// Same stop sequence as Close: set stop_, wake every thread sleeping in SleepUnlessStopped, wait
// until no request thread is counted, then join the watch thread before members are destroyed.
KavFilter::~KavFilter() {
    {
        std::unique_lock state(stateMutex_);
        stop_ = true;
        stateChanged_.notify_all();
        stateChanged_.wait(state, [&] { return runningRequests_ == 0; });
    }
    if (driverWatch_.joinable()) driverWatch_.join();
}

bool KavFilter::Open() {
    KLOG_TO(log_, LogLevel::Debug, "Open kav filter start");
    {
        std::unique_lock hold(lock_);
        {
            std::lock_guard state(stateMutex_);
            // Clears a stop left by an earlier Close, or the watch thread and requests of this
            // session would end at once.
            stop_ = false;
        }
        if (const WinError e = scm::Manager::Open(scm::SC_MANAGER_ALL_ACCESS, manager_)) {
            PrintConsoleError(u"ERROR opening Service Manager.", e);
            return false;
        }
        if (const WinError e = scm::Service::Open(manager_, product::kFilterServiceName,
                                                  kServiceAccess, service_)) {
            PrintConsoleError(u"ERROR opening KavFilter Service.", e);
            // On each failure path the handles opened so far are dropped, so a later Open starts
            // from nothing, and lock_ is released before logging.
            manager_ = scm::Manager();
            hold.unlock();
            KLOG_TO(log_, LogLevel::Error, "KavFilter, FAILED to open the %ws service",
                    product::kFilterServiceName);
            return false;
        }
        scm::ServiceStatus status;
        if (const WinError e = service_.QueryStatus(status)) {
            PrintConsoleError(u"ERROR querying KavFilter Service status.", e);
            service_ = scm::Service();
            manager_ = scm::Manager();
            hold.unlock();
            KLOG_TO(log_, LogLevel::Error, "KavFilter, FAILED to query service status");
            return false;
        }
        if (status.currentState != scm::SERVICE_RUNNING) {
            KLOG_TO(log_, LogLevel::Warn, "Filter service state is: %08X (not running)",
                    status.currentState);
            if (const WinError e = service_.Start()) {
                service_ = scm::Service();
                manager_ = scm::Manager();
                hold.unlock();
                KLOG_TO(log_, LogLevel::Error,
                        "KavFilter, FAILED to start service!, last error is: %d", e);
                return false;
            }
            // WaitForStart gives no result; the device open below is tried whatever it saw, and
            // its failure is the one reported.
            WaitForStart();
        }
        WinError e = plat::ERROR_SUCCESS;
        std::unique_ptr<plat::device::ControlDevice> device =
            plat::device::ControlDevice::Open(kDevicePath, e);
        if (!device) {
            service_ = scm::Service();
            manager_ = scm::Manager();
            hold.unlock();
            KLOG_TO(log_, LogLevel::Error, "KavFilter, FAILED to open device, last error is: %d",
                    e);
            return false;
        }
        device_ = std::move(device);
        // Set last, after device_, because IsOpen reads this flag without lock_.
        deviceOpen_ = true;
    }
    KLOG_TO(log_, LogLevel::Debug, "KavFilter open end");
    // Called after lock_ is released; each of these takes lock_ itself and records what it sent,
    // so the driver watch can replay it.
    SetDefaultAction(kavflt::kAccessAllow);
    SetProcessEntry(plat::process::CurrentProcessId(), true);
    RegisterSystemProcesses();
    // After Close has joined the previous watch thread it is no longer joinable, so a reopened
    // client gets a fresh watch. If the thread cannot be made, Open still succeeds; only
    // reconnection is lost.
    if (!driverWatch_.joinable()) {
        try {
            driverWatch_ = std::thread([this] { WatchDriver(); });
        } catch (const std::system_error& error) {
            KLOG_TO(log_, LogLevel::Error,
                    "KavFilter, cannot watch the driver: a lost driver will not be reopened, "
                    "error: %d",
                    error.code().value());
        }
    }
    return true;
}

void KavFilter::WatchDriver() {
    while (!Stopping()) {
        std::shared_ptr<plat::device::ControlDevice> device;
        {
            std::lock_guard hold(lock_);
            // A copy of the shared pointer, so the wait below runs without lock_ and the device
            // stays alive even if Close resets device_ meanwhile.
            device = device_;
        }
        if (!device) {
            SleepUnlessStopped(kWatchSliceMs);
            continue;
        }
        // False means the slice ran out with the device still there; the loop goes back to check
        // the stop flag.
        if (!device->WaitForLoss(kWatchSliceMs)) continue;
        KLOG_TO(log_, LogLevel::Error,
                "KavFilter, the filter driver is gone; its drives stay closed until it is back");
        // ReopenWhenBack fails only when Close asked to stop, and then the thread ends.
        if (!ReopenWhenBack()) return;
        SendEverythingAgain();
        ++reconnections_;
    }
}

// The service manager brings the driver back after a failure; until then, and while another
// client holds the device, the device is tried again and again.
bool KavFilter::ReopenWhenBack() {
    // Holds the previous error so that a run of identical failures is logged once, on its first
    // occurrence and on each change.
    WinError last = plat::ERROR_SUCCESS;
    while (SleepUnlessStopped(kReopenPollMs)) {
        WinError e = plat::ERROR_SUCCESS;
        std::shared_ptr<plat::device::ControlDevice> device =
            plat::device::ControlDevice::Open(kDevicePath, e);
        if (device) {
            std::lock_guard hold(lock_);
            device_ = std::move(device);
            // Bytes buffered from the lost device belong to its old record stream, so the trace
            // buffer starts empty with the new one.
            traceReadPosition_ = 0;
            traceFill_ = 0;
            return true;
        }
        if (e != last)
            KLOG_TO(log_, LogLevel::Debug, "KavFilter, the driver is not back yet, error: %d", e);
        last = e;
    }
    return false;
}

void KavFilter::SendEverythingAgain() {
    // Holds lock_ across the whole replay so no new command can interleave. The order is default
    // action, trusted processes, white list, then volume actions; volume refusals are counted
    // separately from the other failures.
    std::lock_guard hold(lock_);
    std::size_t failures = 0;
    if (sentDefaultAction_ && Control(kavflt::IOCTL_FILTER_SET_DEFAULT_ACTION,
                                      kavflt::EncodeDefaultAction(*sentDefaultAction_)))
        ++failures;
    for (const plat::DWORD processId : registeredProcesses_)
        if (Control(kavflt::IOCTL_FILTER_PROCESS_LIST,
                    kavflt::EncodeProcessListChange(processId, true)))
            ++failures;
    if (sentWhiteList_ && Control(kavflt::IOCTL_FILTER_SET_FILE_WHITE_LIST, *sentWhiteList_))
        ++failures;
    // Volumes that are gone, and system disks the driver is not attached to, refuse; the
    // others get their action back.
    std::size_t volumesSet = 0;
    for (const auto& [folded, sent] : sentVolumeActions_) {
        const std::vector<std::uint8_t> input = kavflt::EncodeSetVolumeAction(
            sent.volumeName, sent.action, sent.deviceName, sent.anyBus);
        if (Control(kavflt::IOCTL_FILTER_SET_VOLUME_ACTION, input) == plat::ERROR_SUCCESS)
            ++volumesSet;
    }
    KLOG_TO(log_, LogLevel::Info,
            "KavFilter, the filter driver is back: %u of %u volume actions, %u trusted processes, "
            "the default action and the white list sent again (%u refused)",
            static_cast<unsigned>(volumesSet), static_cast<unsigned>(sentVolumeActions_.size()),
            static_cast<unsigned>(registeredProcesses_.size()), static_cast<unsigned>(failures));
}

// A Windows driver's start returns once its entry routine has created the control device; the
// model's service manager returns while the driver still sets up. Wait, as for any pending
// service, while it reports progress within its wait hint, so that the device can be opened.
void KavFilter::WaitForStart() {
    scm::ServiceStatus status;
    // A failed query ends the wait at once; Open then tries the device anyway.
    if (service_.QueryStatus(status)) return;
    plat::DWORD checkPoint = status.checkPoint;
    std::uint64_t progressTick = plat::time::GetTickCount64();
    while (status.currentState == scm::SERVICE_START_PENDING) {
        plat::sync::Sleep(kStartPollMs);
        if (service_.QueryStatus(status)) return;
        const std::uint64_t now = plat::time::GetTickCount64();
        if (status.checkPoint != checkPoint) {
            checkPoint = status.checkPoint;
            progressTick = now;
        } else if (now - progressTick > std::max(status.waitHint, kLeastStartWaitMs)) {
            return;
        }
    }
}

// The system's own csrss.exe may touch any volume; only the copy in the system folder counts.
void KavFilter::RegisterSystemProcesses() {
    std::u16string systemFolder;
    // A nonzero result is a failure; then no csrss.exe is registered.
    if (plat::folders::GetFolderPath(plat::folders::Folder::System, false, systemFolder)) return;
    std::u16string expected;
    const bool expectedExists =
        plat::process::ShortPath(systemFolder + u"\\csrss.exe", expected) == plat::ERROR_SUCCESS;
    std::vector<plat::process::ProcessEntry> processes;
    if (plat::process::Snapshot(processes)) return;
    for (const plat::process::ProcessEntry& process : processes) {
        if (!plat::text::EqualsNoCase(process.exeFile, u"csrss.exe")) continue;
        std::vector<std::u16string> modules;
        // When the process's modules cannot be read, the name alone decides and the process is
        // registered. When they can, its first module's short path must equal that of the system
        // folder's csrss.exe, and if that path cannot be resolved, no process is taken.
        bool take = true;
        if (plat::process::Modules(process.processId, modules) == plat::ERROR_SUCCESS &&
            !modules.empty()) {
            std::u16string actual;
            take = expectedExists &&
                   plat::process::ShortPath(modules.front(), actual) == plat::ERROR_SUCCESS &&
                   plat::text::EqualsNoCase(actual, expected);
        }
        if (take) SetProcessEntry(process.processId, true);
    }
}

// The order matters: requests and the watch are stopped first, so no thread sends commands or
// reopens the device while it is being closed. Processes are unregistered while device_ is still
// set. Only then are the device and the recorded commands dropped, so a later Open replays nothing
// stale.
void KavFilter::Close() {
    {
        std::unique_lock state(stateMutex_);
        stop_ = true;
        stateChanged_.notify_all();
        stateChanged_.wait(state, [&] { return runningRequests_ == 0; });
    }
    if (driverWatch_.joinable()) driverWatch_.join();
    SetProcessEntry(plat::process::CurrentProcessId(), false);
    RemoveDeadProcesses(true);
    std::lock_guard hold(lock_);
    deviceOpen_ = false;
    device_.reset();
    sentDefaultAction_.reset();
    sentWhiteList_.reset();
    sentVolumeActions_.clear();
    service_ = scm::Service();
    manager_ = scm::Manager();
    traceReadPosition_ = 0;
    traceFill_ = 0;
}

bool KavFilter::SetDefaultAction(kavflt::KavAction action) {
    std::lock_guard hold(lock_);
    if (!device_) return false;
    // Recorded before sending, so a refused action is still replayed when the driver comes back.
    sentDefaultAction_ = action;
    return Control(kavflt::IOCTL_FILTER_SET_DEFAULT_ACTION, kavflt::EncodeDefaultAction(action)) ==
           plat::ERROR_SUCCESS;
}

bool KavFilter::SetProcessEntry(plat::DWORD processId, bool add) {
    std::lock_guard hold(lock_);
    // Without a device the call fails with this error: an addition is then not recorded, and a
    // removal still is.
    WinError e = plat::ERROR_INVALID_HANDLE;
    if (device_)
        e = Control(kavflt::IOCTL_FILTER_PROCESS_LIST,
                    kavflt::EncodeProcessListChange(processId, add));
    if (!add) {
        // Whatever the driver answers, a process it is told to forget is not tried again.
        std::erase(registeredProcesses_, processId);
    } else if (e == plat::ERROR_SUCCESS) {
        // Only an addition the driver accepted is kept for replay; a process added twice appears
        // twice and is sent twice.
        registeredProcesses_.push_back(processId);
    }
    return e == plat::ERROR_SUCCESS;
}

void KavFilter::RemoveDeadProcesses(bool all) {
    std::lock_guard hold(lock_);
    bool removed = true;
    // SetProcessEntry erases from registeredProcesses_ while it is being walked, so each removal
    // ends the walk and a new scan begins. The loop stops after a scan that removes nothing, or
    // when the list is empty. With all set, every entry goes, one per scan.
    while (removed && !registeredProcesses_.empty()) {
        removed = false;
        for (const plat::DWORD processId : registeredProcesses_) {
            WinError e = plat::ERROR_SUCCESS;
            if (all || !plat::process::ProcessHandle::Open(processId, e)) {
                SetProcessEntry(processId, false);
                removed = true;
                break;
            }
        }
    }
}

void KavFilter::SendFileWhiteList(std::span<const std::uint8_t> block) {
    std::lock_guard hold(lock_);
    if (!device_) return;
    // The first two bytes give the size to send. A block shorter than two bytes sends an empty
    // list. Example: a 10-byte block whose header reads 6 sends its first 6 bytes; one whose
    // header reads 20 is refused and the recorded list stays as it was.
    const std::size_t size = block.size() < 2 ? 0 : kavflt::le::ReadU16(block.data());
    // The driver copies as many bytes as the block says it has; a block that claims more than
    // it holds would hand it memory that is not the list.
    if (size > block.size()) {
        KLOG_TO(log_, LogLevel::Error, "File white list not sent: it claims %u bytes but holds %u",
                static_cast<unsigned>(size), static_cast<unsigned>(block.size()));
        return;
    }
    sentWhiteList_.emplace(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(size));
    if (const WinError e = Control(kavflt::IOCTL_FILTER_SET_FILE_WHITE_LIST, block.first(size)))
        KLOG_TO(log_, LogLevel::Error, "Failed to send file white list - error: %d", e);
}

// Callers hold lock_ and have checked that device_ is set; the command carries input only, with no
// output buffer. Any nonzero result is also printed to the console.
WinError KavFilter::Control(std::uint32_t code, std::span<const std::uint8_t> input) {
    plat::DWORD returned = 0;
    const WinError e = device_->IoControl(
        code, input.data(), static_cast<plat::DWORD>(input.size()), nullptr, 0, &returned);
    if (e) PrintConsoleError(kDeviceIoControlFailed, e);
    return e;
}

bool KavFilter::Stopping() {
    std::lock_guard state(stateMutex_);
    return stop_;
}

// The predicate is true once stop_ is set, so the wait returns early when Close or the destructor
// notifies. The negation gives true after a full sleep and false when stopped.
bool KavFilter::SleepUnlessStopped(plat::DWORD milliseconds) {
    std::unique_lock state(stateMutex_);
    return !stateChanged_.wait_for(state, std::chrono::milliseconds(milliseconds),
                                   [&] { return stop_; });
}
