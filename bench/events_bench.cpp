// Sustained event throughput: bursts of events posted through CEvtMan::SendMessageW to a
// handler that writes one devices_log row per event (as the quick-logs manager does), timed
// until the worker has drained the burst; beside it, the plain SQLite insert rate of the same
// rows on the same database, measured in the same run: one statement per row (the ratio's
// base) and, for reference, one transaction per burst.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/storage/SQLManager.h"
#include "kavservicedll/storage/Tables.h"
#include "support/temp_machine.h"

namespace {

// With kRounds = 5, each measure keeps five rates and Median reports the third-smallest, so one
// slow round does not move the figure.
constexpr int kBurst = 10000;
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

// The row a log handler would write for a device event.
std::string RowSql(std::uint64_t eventId, const plat::time::SYSTEMTIME& time) {
    DevicesLogRow row;
    row.m_dwPid = 0x5567;
    row.m_dwVid = 0x0781;
    row.m_szSerialNo = "4C530001230423116293";
    row.m_bEnabled = 1;
    char stamp[64];
    // The stamp has whole-second resolution. The plain loops pass one time for the whole round, so
    // all 2 × kBurst rows of a round share it, while event rows take the time carried in each
    // record.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", time.wYear, time.wMonth,
                  time.wDay, time.wHour, time.wMinute, time.wSecond);
    row.m_sysTime = stamp;
    row.evtType = 1;
    row.m_szDescription = "USB Mass Storage Device";
    row.m_szFriendlyName = "SanDisk Cruzer Blade USB Device";
    row.m_szProductName = "Cruzer Blade";
    row.m_szVendorName = "SanDisk Corp.";
    row.m_szMachineName = "DESKTOP-7K3L9Q2";
    row.m_szUserName = "alice";
    row.m_dwDeviceSize = 16008609792;
    row.event_id = eventId;
    // field_size is filled only after every other field is set, so AccountedSize works on the
    // finished row.
    row.field_size = row.AccountedSize();
    return CDevicesLogTable(row).RowSql();
}

class RowWriter {
public:
    explicit RowWriter(CSQLManager& database) : database_(database) {}

    // This is the subscribed callback, run on the event manager's worker. `context` is the
    // RowWriter passed to Subscribe. The row is inserted before handled_ is counted, so a waiter
    // that wakes knows the row is already written.
    static void Handle(const EventRecord& record, void* context) {
        auto& self = *static_cast<RowWriter*>(context);
        const plat::time::SYSTEMTIME time = record.time;
        self.database_.ExecQuery(RowSql(record.id, time));
        std::lock_guard hold(self.lock_);
        ++self.handled_;
        self.changed_.notify_all();
    }

    // `count` is a running total, because handled_ never resets. main passes the sum of all bursts
    // posted so far, e.g. 20000 after the second round, not kBurst.
    void WaitFor(long count) {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return handled_ >= count; });
    }

private:
    CSQLManager& database_;
    std::mutex lock_;
    std::condition_variable changed_;
    long handled_ = 0;
};

// Turns a count and a duration into a rate: 10000 rows in 0.25 s gives 40000 per second.
double PerSecond(int count, Clock::duration elapsed) {
    return count / std::chrono::duration<double>(elapsed).count();
}

// Takes the vector by value, so sorting leaves the caller's order intact. For an even size it
// picks the upper of the two middle values.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    TempMachine machine;
    // Logging stays off, as on a workstation without the switch file.
    const std::unique_ptr<Logger> log = Logger::Create(u"");
    CSQLManager database(*log);
    if (!database.IsOpen()) {
        std::fprintf(stderr, "the database did not open\n");
        return 1;
    }
    // Both tables exist before the event manager is made and before any row is written.
    database.CreateOrUpgradeTable(CDevicesLogTable());
    database.CreateOrUpgradeTable(CEventSequenceTable());

    RowWriter writer(database);
    CEvtMan manager(database, *log);
    manager.Subscribe(event::kDeviceStatusChanged, RowWriter::Handle, &writer);
    // The handler reads only the record's id and time, so these payload bytes never reach the row.
    const std::uint8_t payload[13] = {1};

    std::vector<double> plainRates;
    std::vector<double> transactionRates;
    std::vector<double> eventRates;
    long posted = 0;
    // One counter feeds both plain loops, so event_id keeps rising across the plain bursts of
    // every round. Event rows take their ids from the records instead.
    std::uint64_t plainId = 1;
    for (int round = 0; round < kRounds; ++round) {
        plat::time::SYSTEMTIME now;
        plat::time::GetLocalTime(now);
        const Clock::time_point plainStart = Clock::now();
        for (int i = 0; i < kBurst; ++i) database.ExecQuery(RowSql(plainId++, now));
        plainRates.push_back(PerSecond(kBurst, Clock::now() - plainStart));

        const Clock::time_point transactionStart = Clock::now();
        // Wrapping the burst in one transaction pays the commit once instead of once per
        // statement, which is what sets this rate apart from the plain one.
        database.beginTransaction();
        for (int i = 0; i < kBurst; ++i) database.ExecQuery(RowSql(plainId++, now));
        database.commitTransaction();
        transactionRates.push_back(PerSecond(kBurst, Clock::now() - transactionStart));

        const Clock::time_point eventStart = Clock::now();
        for (int i = 0; i < kBurst; ++i)
            manager.SendMessageW(event::kDeviceStatusChanged, payload, sizeof payload);
        posted += kBurst;
        // The event rate's time covers both posting and draining. SendMessageW may return before
        // rows are written, so the clock stops only when the worker has handled every posted
        // event.
        writer.WaitFor(posted);
        eventRates.push_back(PerSecond(kBurst, Clock::now() - eventStart));
    }

    std::printf("events_bench: bursts of %d events, %d rounds, median rates\n", kBurst, kRounds);
    std::printf("%-58s %14s\n", "measure", "per second");
    std::printf("%-58s %14.0f\n", "plain SQLite insert, one statement per devices_log row",
                Median(plainRates));
    std::printf("%-58s %14.0f\n", "plain SQLite insert, one transaction per burst",
                Median(transactionRates));
    std::printf("%-58s %14.0f\n", "events through SendMessageW to a devices_log row handler",
                Median(eventRates));
    // This is a ratio of the two medians, not a median of per-round ratios. A value below 1 means
    // the event path writes fewer rows per second than bare inserts.
    std::printf("%-58s %14.2f\n", "ratio events / plain inserts (one statement per row)",
                Median(eventRates) / Median(plainRates));
    return 0;
}
