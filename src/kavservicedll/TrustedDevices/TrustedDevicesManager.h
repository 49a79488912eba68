// Decides the trust level of each USB storage device as it is connected: by its model (the
// `tddevs` rows) or by a signed companion application on its volumes, and announces it with
// event 301 "trusted device". One worker thread does every lookup, since a look for volumes
// may take seconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "kavservicedll/TrustedDevices/TrustedDeviceChecker.h"

class CEvtMan;
class CSQLManager;
class DeviceObject;
class KavFilter;
class Logger;
struct EventRecord;

class TrustedDevicesManager {
public:
    // The process's manager, created on first use; the service creates it right after the
    // quick logs manager, so that a connection is logged before it is examined.
    static TrustedDevicesManager& Instance();

    // Subscribes to "device status changed" on `events`; Start runs the worker.
    TrustedDevicesManager(CEvtMan& events, CSQLManager& database, KavFilter& filter, Logger& log);
    ~TrustedDevicesManager();
    TrustedDevicesManager(const TrustedDevicesManager&) = delete;
    TrustedDevicesManager& operator=(const TrustedDevicesManager&) = delete;

    // Starts the worker unless it runs.
    void Start();
    // Ends the worker, cutting short a look for volumes; devices still queued stay unexamined.
    void Stop();
    // Stops the process's manager when it exists: a stop without a start creates nothing.
    static void StopIfCreated();

    // The level of the first `tddevs` row for the model (serial number empty or equal without
    // regard to ASCII case); 0 when none.
    std::uint32_t FindTrustedLevel(std::uint32_t vid, std::uint32_t pid, std::string_view serial);

    static void GetMessageDeviceStatusChanged(const EventRecord& record, void* context);

private:
    void ThreadProc();
    void Examine(DeviceObject& device);
    bool SleepUnlessStopped(std::uint32_t milliseconds);

    CEvtMan& events_;
    CSQLManager& database_;
    Logger& log_;
    CTrustedDeviceChecker checker_;

    std::mutex lock_;  // the queue and the stop flag
    std::condition_variable wake_;
    std::deque<DeviceObject*> queue_;
    bool stop_ = false;
    std::thread worker_;
};
