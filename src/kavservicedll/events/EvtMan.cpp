#include "kavservicedll/events/EvtMan.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/events/FileOperationRecord.h"
#include "kavservicedll/storage/SQLManager.h"
#include "platform/process.h"
#include "platform/sqlite_stmt.h"

namespace {

// A queue this long when the worker takes an event means a burst. Its handlers' database writes
// go into one transaction, committed after the drain: one commit instead of one per log row.
constexpr size_t kBatchQueueLength = 6;
// How long a batch may keep its rows uncommitted, and how often the flusher looks.
constexpr std::int64_t kBatchCommitAgeMs = 1000;
constexpr plat::DWORD kBatchFlusherPeriodMs = 250;

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr char kMaxEventIdQuery[] = "select max(event_id) from devices_log;";
constexpr char kSequenceQuery[] =
    "select seq_val from event_sequence where seq_name='devices_log';";

// The size of each kind's payload record; 0 for kinds without one or whose size varies.
std::uint32_t PayloadRecordSize(int kind) {
    switch (kind) {
        case event::kDeviceStatusChanged:
            return 13;
        case event::kDeviceModeChanged:
        case event::kDeviceRecheck:
        case event::kTrustedAppFound:
            return 12;
        case event::kRightsListChanged:
            return 4;
        case event::kDeviceRightChanged:
            return 17;
        case event::kFileOperation:
            return sizeof(FileOperationRecord);
        case event::kOtpUsed:
            return 524;
        case event::kUserLogin:
        case event::kUserLogoff:
            return 1;
        default:
            return 0;
    }
}

// A number to count from when the database has none: 35 random bits above 27 zero bits, so
// that numbers of different runs are unlikely to meet.
std::uint64_t RandomEventIdBase() {
    std::srand(static_cast<unsigned>(
        (static_cast<std::uint64_t>(plat::time::UnixNow()) ^ plat::process::CurrentThreadId()) +
        plat::time::GetTickCount() + static_cast<unsigned>(std::rand())));
    void* block = std::malloc(4);
    const auto blockAddress = reinterpret_cast<std::uintptr_t>(block);
    std::free(block);
    const std::uint64_t a = static_cast<unsigned>(std::rand()) % 1024;
    const std::uint64_t b = static_cast<unsigned>(std::rand());
    std::srand(static_cast<unsigned>(blockAddress + plat::time::GetTickCount() +
                                     static_cast<unsigned>(std::rand())));
    const std::uint64_t c = static_cast<unsigned>(std::rand());
    const std::uint64_t d = static_cast<unsigned>(std::rand());
    return (((a * 1024 + b % 1024) * 1024 + c % 1024) * 32 + d % 32) << 27;
}

}  // namespace

namespace event {

const char* Name(int kind) {
    switch (kind) {
        case kDeviceStatusChanged:
            return "device status changed";
        case kDeviceModeChanged:
            return "device mode changed";
        case kDeviceRecheck:
            return "device re-check";
        case kTrustedAppFound:
            return "trusted app found";
        case kRightsListChanged:
            return "rights list changed";
        case kDeviceRightChanged:
            return "device right changed";
        case kTrustedDevice:
            return "trusted device";
        case kListChanged:
            return "list changed";
        case kFileOperation:
            return "file operation";
        case kRebootNeeded:
            return "reboot needed";
        case kOtpUsed:
            return "otp used";
        case kCfThreat:
            return "cf threat";
        case kUninstall:
            return "uninstall";
        case kUserRemediation:
            return "user remediation";
        case kUserLogin:
            return "user login";
        case kUserLogoff:
            return "user logoff";
        case kIntegrityReport:
            return "integrity report";
        default:
            return "Unknown event!";
    }
}

}  // namespace event

CEvtMan& CEvtMan::Instance() {
    static CEvtMan instance;
    return instance;
}

CEvtMan::CEvtMan() : CEvtMan(CSQLManager::Instance(), Logger::Instance()) {}

CEvtMan::CEvtMan(CSQLManager& database, Logger& log) : database_(database), log_(log) {
    lastId_ = nextEventId();
    worker_ = std::thread(&CEvtMan::Worker, this);
    batchFlusher_ = std::thread(&CEvtMan::BatchFlusher, this);
}

CEvtMan::~CEvtMan() {
    size_t dropped = 0;
    {
        std::lock_guard hold(queueLock_);
        closed_ = true;
        dropped = queue_.size();
        queue_.clear();
    }
    stop_.Set();
    if (dropped > 0)
        KLOG_TO(log_, LogLevel::Warn, "Dropped %u undelivered events at shutdown",
                static_cast<unsigned>(dropped));
    if (worker_.joinable()) worker_.join();
    if (batchFlusher_.joinable()) batchFlusher_.join();
}

void CEvtMan::Stop() {
    if (std::this_thread::get_id() == worker_.get_id()) {
        KLOG_TO(log_, LogLevel::Error, "The event manager cannot be stopped from a handler");
        return;
    }
    // The drained signal only shortens the wait; the queue itself is the condition, looked at
    // under its lock, so a signal missed between two drains costs one period at most.
    constexpr plat::DWORD kDrainPollMs = 50;
    for (;;) {
        {
            std::lock_guard hold(queueLock_);
            if (closed_ || (queue_.empty() && !delivering_)) {
                closed_ = true;
                break;
            }
        }
        newEvent_.Set();
        plat::sync::WaitForOne(drained_, kDrainPollMs);
    }
    stop_.Set();
    if (worker_.joinable()) worker_.join();
    if (batchFlusher_.joinable()) batchFlusher_.join();
}

void CEvtMan::Subscribe(int kind, EventHandler handler, void* context) {
    std::lock_guard hold(subscribersLock_);
    subscribers_.push_back(Subscriber{kind, handler, context});
}

void CEvtMan::Unsubscribe(const void* context) {
    // Deliver holds this lock around every handler call.
    std::lock_guard hold(subscribersLock_);
    std::erase_if(subscribers_,
                  [&](const Subscriber& subscriber) { return subscriber.context == context; });
}

bool CEvtMan::SendMessageW(int kind, const void* data, std::uint32_t size) {
    QueuedEvent event;
    event.record.kind = kind;
    plat::time::SYSTEMTIME now;
    plat::time::GetLocalTime(now);
    event.record.time = now;

    const std::uint32_t recordSize = PayloadRecordSize(kind);
    if (data || recordSize > 0) {
        const size_t copied = data ? size : 0;
        const size_t allocated = std::max<size_t>(copied, recordSize);
        event.payload.reset(new std::uint8_t[allocated]);
        if (copied > 0) std::memcpy(event.payload.get(), data, copied);
        std::memset(event.payload.get() + copied, 0, allocated - copied);
        event.record.data = event.payload.get();
    }

    {
        std::lock_guard hold(queueLock_);
        if (closed_) {
            KLOG_TO(log_, LogLevel::Warn, "Event: %s(%d) posted after delivery ended; dropped",
                    event::Name(kind), kind);
            return false;
        }
        event.record.id = ++lastId_;
        KLOG_TO(log_, LogLevel::Info, "Event: %s(%d), %I64u, size: %d", event::Name(kind), kind,
                static_cast<std::uint64_t>(event.record.id), static_cast<int>(size));
        queue_.push_back(std::move(event));
    }
    newEvent_.Set();
    return newEvent_.valid();
}

void CEvtMan::Worker() {
    plat::sync::Waitable* const signals[] = {&newEvent_, &stop_};
    while (plat::sync::WaitForAny(signals, plat::sync::INFINITE) == plat::sync::WAIT_OBJECT_0) {
        bool batch = false;
        for (;;) {
            QueuedEvent event;
            bool batchStarts = false;
            {
                std::lock_guard hold(queueLock_);
                delivering_ = !queue_.empty();
                if (queue_.empty()) break;
                if (!batch && queue_.size() >= kBatchQueueLength) batch = batchStarts = true;
                event = std::move(queue_.front());
                queue_.pop_front();
            }
            if (batchStarts && database_.beginTransaction()) batchOpenedMs_ = SteadyMs();
            Deliver(event.record);
        }
        if (batch) {
            batchOpenedMs_ = 0;
            database_.commitTransaction();
        }
        drained_.Set();
    }
}

void CEvtMan::BatchFlusher() {
    plat::sync::Waitable* const signals[] = {&stop_};
    while (plat::sync::WaitForAny(signals, kBatchFlusherPeriodMs) == plat::sync::WAIT_TIMEOUT) {
        std::int64_t opened = batchOpenedMs_.load();
        const std::int64_t now = SteadyMs();
        // The database's lock orders this against the worker's own commit: a batch that ended
        // meanwhile leaves no transaction to restart, and one that began since keeps its time.
        if (opened != 0 && now - opened >= kBatchCommitAgeMs && database_.restartTransaction())
            batchOpenedMs_.compare_exchange_strong(opened, now);
    }
}

void CEvtMan::Deliver(const EventRecord& record) {
    std::lock_guard hold(subscribersLock_);
    // By index and up to the count at the start: a handler that subscribes (which it must not)
    // then cannot invalidate the loop.
    const size_t count = subscribers_.size();
    for (size_t i = 0; i < count && i < subscribers_.size(); ++i) {
        const Subscriber subscriber = subscribers_[i];
        if (subscriber.kind != record.kind) continue;
        // A handler's failure is its own; the others still get the event.
        try {
            subscriber.handler(record, subscriber.context);
        } catch (...) {
            KLOG_TO(log_, LogLevel::Error, "Event handler failed: %s(%d), %I64u",
                    event::Name(record.kind), static_cast<int>(record.kind),
                    static_cast<std::uint64_t>(record.id));
        }
    }
}

std::uint64_t CEvtMan::nextEventId() {
    const CSQLManager::Locked connection = database_.LockedConnection();
    const std::uint64_t fallback = RandomEventIdBase();

    std::uint64_t value = 0;
    if (!QueryNumber(connection.db(), kMaxEventIdQuery, false, value)) return fallback;
    if (value == 0 && !QueryNumber(connection.db(), kSequenceQuery, true, value)) return fallback;
    if (value == 0) return fallback;
    KLOG_TO(log_, LogLevel::Info, "Next event ID initialized to: %I64u", value + 1);
    return value + 1;
}

bool CEvtMan::QueryNumber(sqlite3* connection, const char* sql, bool rowOptional,
                          std::uint64_t& value) {
    int result = SQLITE_MISUSE;  // what SQLite answers for a connection that is not open
    if (connection) {
        plat::SqliteStmt statement(connection, sql);
        result = statement.ok() ? statement.step() : statement.prepareResult();
        if (result == SQLITE_ROW) {
            value = static_cast<std::uint64_t>(statement.int64(0));
            return true;
        }
        if (result == SQLITE_DONE && rowOptional) {
            value = 0;
            return true;
        }
    }
    KLOG_TO(log_, LogLevel::Error, "Failed to create statement: %d", result);
    return false;
}
