/*
 * Queues each newly connected device from the status-change event and lets one worker thread give
 * it a trust level: a model row from tddevs, or else a signed application found on its volumes
 * through the checker. The event callback and the worker share a deque and a stop flag under one
 * mutex. One condition variable wakes both the worker and the checker's pauses. Instance records
 * the process's manager in an atomic pointer, so StopIfCreated can stop it without creating it.
 * Devices are queued from construction on but examined only after Start.
 */
#include "kavservicedll/TrustedDevices/TrustedDevicesManager.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "kavservicedll/TrustedDevices/TrustedTables.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "kavservicedll/storage/SQLManager.h"
#include "platform/text.h"

namespace {

// Folds only A to Z, so "Ab1" equals "aB1" while other bytes must match exactly; different lengths
// never match.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::atomic<TrustedDevicesManager*> g_processManager = nullptr;

}  // namespace

TrustedDevicesManager& TrustedDevicesManager::Instance() {
    static TrustedDevicesManager manager(CEvtMan::Instance(), CSQLManager::Instance(),
                                         KavFilter::Instance(), Logger::Instance());
    g_processManager = &manager;
    return manager;
}

void TrustedDevicesManager::StopIfCreated() {
    if (TrustedDevicesManager* manager = g_processManager.load()) manager->Stop();
}

// The checker's pauses between volume looks are the manager's own wait, which ends early once Stop
// is called.
TrustedDevicesManager::TrustedDevicesManager(CEvtMan& events, CSQLManager& database,
                                             KavFilter& filter, Logger& log)
    : events_(events),
      database_(database),
      log_(log),
      checker_(database, filter, log,
               [this](plat::DWORD milliseconds) { return SleepUnlessStopped(milliseconds); }) {
    events.Subscribe(event::kDeviceStatusChanged, &GetMessageDeviceStatusChanged, this);
}

TrustedDevicesManager::~TrustedDevicesManager() {
    Stop();
}

void TrustedDevicesManager::Start() {
    std::lock_guard hold(lock_);
    // A Start after Stop runs a new worker, which takes up the devices left in the queue.
    if (worker_.joinable()) return;
    stop_ = false;
    worker_ = std::thread(&TrustedDevicesManager::ThreadProc, this);
}

void TrustedDevicesManager::Stop() {
    {
        std::lock_guard hold(lock_);
        // The flag is set under the lock so a worker between its check and its wait cannot miss
        // the wake-up.
        stop_ = true;
    }
    wake_.notify_all();
    // Joined outside the lock, which the worker needs to finish its current step.
    if (worker_.joinable()) worker_.join();
}

void TrustedDevicesManager::GetMessageDeviceStatusChanged(const EventRecord& record,
                                                          void* context) {
    auto& manager = *static_cast<TrustedDevicesManager*>(context);
    DeviceStatusPayload payload;
    // The record's bytes are copied into a local payload before any field is read.
    std::memcpy(&payload, record.data, sizeof payload);
    // A device whose rights are only applied again was examined when it came.
    if (payload.status != device_status::kConnected || payload.reapply != 0 || !payload.device)
        return;
    {
        std::lock_guard hold(manager.lock_);
        // A copy: the packed record's pointer may sit where no reference to it may bind.
        manager.queue_.push_back(static_cast<DeviceObject*>(payload.device));
    }
    manager.wake_.notify_all();
}

void TrustedDevicesManager::ThreadProc() {
    std::unique_lock hold(lock_);
    for (;;) {
        // Stop is checked before the queue, so a stop leaves queued devices in place.
        wake_.wait(hold, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        DeviceObject* device = queue_.front();
        queue_.pop_front();
        // The lock is released while a device is examined, so events keep queuing and Stop can set
        // its flag during a long search.
        hold.unlock();
        Examine(*device);
        hold.lock();
    }
}

bool TrustedDevicesManager::SleepUnlessStopped(std::uint32_t milliseconds) {
    std::unique_lock hold(lock_);
    // Returns false as soon as a stop is seen, or true after the full time passes with no stop.
    return !wake_.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return stop_; });
}

void TrustedDevicesManager::Examine(DeviceObject& device) {
    if (!device.SupportsTrustLevel()) return;
    const std::u16string instanceId = plat::text::ToUtf16(device.GetDeviceId());
    // A model row decides first: a level above 1 trusts the device without searching its volumes.
    // Only level 0 leads to the application search, which gives level 1.
    std::uint32_t level = FindTrustedLevel(device.GetVid(), device.GetPid(), device.GetSerialNo());
    if (level > 1) {
        device.SetTrustedAppPath({});
        KLOG_TO(log_, LogLevel::Info, "Device %ws is trusted. Level: %d", instanceId, level);
    } else if (level == 1) {
        // Level 1 belongs to the application; a model row cannot grant it.
        device.SetTrustedAppPath({});
        // Such a device is announced with level 0, and its volumes are not searched.
        level = 0;
    } else {
        std::u16string appPath;
        if (checker_.IsTrusted(device.GetDeviceId(), appPath)) {
            device.SetTrustedAppPath(appPath);
            level = 1;
            KLOG_TO(log_, LogLevel::Info, "Device %ws is trusted. Level: %d", instanceId, level);
        } else {
            device.SetTrustedAppPath({});
        }
    }
    {
        // A stop asked for during the search leaves the device unannounced.
        std::lock_guard hold(lock_);
        if (stop_) return;
    }
    const DeviceValuePayload payload{static_cast<std::int32_t>(level), &device};
    events_.SendMessageW(event::kTrustedDevice, &payload, sizeof payload);
}

// Reads the table afresh on each call and does not compare the row's device type. Example: rows
// (vid 1, pid 2, "ABC", level 4) then (1, 2, empty, level 2) give 4 for serial "abc" and 2 for
// "XYZ".
std::uint32_t TrustedDevicesManager::FindTrustedLevel(std::uint32_t vid, std::uint32_t pid,
                                                      std::string_view serial) {
    std::vector<TrustedModelRow> models;
    if (!ReadTrustedModels(database_, models)) {
        KLOG_TO(log_, LogLevel::Error, "The table tddevs cannot be read; no model is trusted");
        return 0;
    }
    for (const TrustedModelRow& model : models) {
        if (model.vid == vid && model.pid == pid &&
            (model.serial.empty() || EqualIgnoringAsciiCase(model.serial, serial)))
            return model.level;
    }
    return 0;
}
