// The event manager: numbers every event, queues it, and delivers it on one worker thread to
// the handlers subscribed for its kind, in subscription order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/time.h"

class CSQLManager;
class DeviceObject;
class Logger;
struct sqlite3;

namespace event {
inline constexpr int kDeviceStatusChanged = 101;
inline constexpr int kDeviceModeChanged = 102;
inline constexpr int kDeviceRecheck = 104;
inline constexpr int kTrustedAppFound = 105;
inline constexpr int kRightsListChanged = 201;
inline constexpr int kDeviceRightChanged = 202;
inline constexpr int kTrustedDevice = 301;
inline constexpr int kListChanged = 401;
inline constexpr int kFileOperation = 601;
inline constexpr int kRebootNeeded = 702;
inline constexpr int kOtpUsed = 703;
inline constexpr int kCfThreat = 704;
inline constexpr int kUninstall = 705;
inline constexpr int kUserRemediation = 707;
inline constexpr int kUserLogin = 708;
inline constexpr int kUserLogoff = 709;
inline constexpr int kIntegrityReport = 710;

// The name the log shows for an event kind ("Unknown event!" for any other number).
const char* Name(int kind);
}  // namespace event

#pragma pack(push, 1)
// What a handler receives.
struct EventRecord {
    std::int32_t kind;
    plat::time::SYSTEMTIME time;  // local time of posting
    std::uint64_t id;
    void* data;  // the manager's copy of the payload, or null
};
#pragma pack(pop)
static_assert(sizeof(EventRecord) == 36);

using EventHandler = void (*)(const EventRecord& record, void* context);

class CEvtMan {
public:
    static CEvtMan& Instance();

    // On the process's database manager and log.
    CEvtMan();
    // On a given database and log (a test's own).
    CEvtMan(CSQLManager& database, Logger& log);
    ~CEvtMan();
    CEvtMan(const CEvtMan&) = delete;
    CEvtMan& operator=(const CEvtMan&) = delete;

    void Subscribe(int kind, EventHandler handler, void* context);
    // Removes every subscription made with `context`. A delivery to it in progress on the
    // worker is waited out, so the context may be destroyed once this returns (from any thread
    // but the worker's own, where nothing can be in progress but the caller itself).
    void Unsubscribe(const void* context);
    // Delivers what is queued, with whatever its handlers post in turn, then ends delivery:
    // later posts are refused. The service stops it before its managers are destroyed, since
    // queued events name devices that die with the device list. Not callable from a handler.
    void Stop();
    // Posts an event with a copy of `size` bytes at `data`; callable from any thread,
    // handlers included. The copy is never shorter than the kind's payload record: bytes the
    // publisher did not pass read as zero, so a handler may read its whole record.
    bool SendMessageW(int kind, const void* data, std::uint32_t size);
    // The starting value of the event counter.
    std::uint64_t nextEventId();

private:
#pragma pack(push, 1)
    struct Subscriber {
        std::int32_t kind;
        EventHandler handler;
        void* context;
    };
#pragma pack(pop)
    static_assert(sizeof(Subscriber) == 20);

    // A queued event and the payload copy its record points at.
    struct QueuedEvent {
        EventRecord record{};
        std::unique_ptr<std::uint8_t[]> payload;
    };

    void Worker();
    // Commits an open batch once it is a second old, so that a burst whose handlers wait (file
    // digests retried for seconds) never keeps its rows from the disk for long.
    void BatchFlusher();
    void Deliver(const EventRecord& record);
    // Column 0 of the statement's first row; false, logged, when the statement cannot run.
    // A statement without a row reads as 0 when `rowOptional`.
    bool QueryNumber(sqlite3* connection, const char* sql, bool rowOptional, std::uint64_t& value);

    CSQLManager& database_;
    Logger& log_;
    plat::sync::CriticalSection subscribersLock_;
    std::vector<Subscriber> subscribers_;
    plat::sync::CriticalSection queueLock_;  // guards the queue and the last id
    std::deque<QueuedEvent> queue_;
    plat::sync::Event newEvent_{false, false};
    plat::sync::Event stop_{true, false};
    std::thread worker_;
    std::thread batchFlusher_;
    // When the worker's open batch began (steady clock, in ms since its epoch); 0 when none is.
    std::atomic<std::int64_t> batchOpenedMs_{0};
    std::uint64_t lastId_ = 0;
    bool closed_ = false;      // no more posts are queued; guarded by queueLock_
    bool delivering_ = false;  // the worker holds an event taken off the queue; queueLock_
    // Set by the worker whenever it finds the queue empty, for Stop's wait.
    plat::sync::Event drained_{false, false};
};
