/*
 * Inserts rows into devices_log and keeps the table within a configured size or age. Each
 * AddRecord first calls PruneIfDue, which counts added rows and remembers the tick of the previous
 * add. When a prune is due, it reads the prune type and value from the settings and runs
 * PruneLogSize or PruneLogByAge. Size pruning depends on TotalSize summing field_size, which
 * AddRecord fills from AccountedSize before each insert.
 */
#include "kavservicedll/storage/DevicesLog.h"

#include <cstdio>
#include <string>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/storage/SQLManager.h"
#include "platform/time.h"

namespace {

constexpr std::uint32_t kRowsBetweenPrunes = 10000;
constexpr plat::DWORD kMsBetweenPrunes = 12 * 60 * 60 * 1000;
constexpr std::uint32_t kDefaultPruneLimit = 1024;
constexpr std::uint32_t kPruneBySize = 1;
constexpr std::uint32_t kPruneByAge = 2;
constexpr std::uint64_t kBytesPerMiB = 1024 * 1024;
// 86 400 seconds times 10^7 hundred-nanosecond units per second.
constexpr std::uint64_t kFileTimeUnitsPerDay = 864'000'000'000ULL;

}  // namespace

DevicesLog::DevicesLog(CSQLManager& database, const ApplicationSettings& settings, Logger& log)
    : database_(database), settings_(settings), log_(log) {}

void DevicesLog::AddRecord(DevicesLogRow row) {
    PruneIfDue();
    row.field_size = row.AccountedSize();
    database_.ExecQuery(CDevicesLogTable(std::move(row)).RowSql(), 3);
}

void DevicesLog::PruneIfDue() {
    // The post-increment makes the first call see 0, so the first row after start prunes, and so
    // does every 10 000th after it. The tick difference is unsigned, so it stays correct across a
    // wrap of the tick counter.
    const std::uint32_t previousCount = rowsAdded_++;
    const plat::DWORD now = plat::time::GetTickCount();
    const plat::DWORD previousTick = previousAddTick_;
    previousAddTick_ = now;
    if (previousCount % kRowsBetweenPrunes != 0 && now - previousTick < kMsBetweenPrunes) return;

    plat::DWORD type = 0, limit = 0;
    const bool typeRead = settings_.GetDword(setting::kPruneType, type);
    if (!settings_.GetDword(setting::kPruneValue, limit)) limit = kDefaultPruneLimit;
    // A stored limit of 0 turns pruning off. A missing type means size, and any other type prunes
    // nothing.
    if (limit == 0) return;
    if (!typeRead || type == kPruneBySize) {
        PruneLogSize(limit);
    } else if (type == kPruneByAge) {
        PruneLogByAge(limit);
    }
}

std::uint64_t DevicesLog::TotalSize() {
    std::uint64_t total = 0;
    const bool ok = database_.ExecWithCallback(
        "SELECT SUM(field_size) FROM devices_log",
        [](void* context, int columns, char** texts, char**) {
            if (columns > 0 && texts[0])
                *static_cast<std::uint64_t*>(context) = std::strtoull(texts[0], nullptr, 10);
            return 0;
        },
        &total);
    return ok ? total : 0;
}

// The limit is taken in 64 bits: a limit of 4 GiB or more must not wrap to a small maximum,
// which would empty the whole log.
void DevicesLog::PruneLogSize(std::uint32_t limitMiB) {
    // `limitMiB` is widened by the uint64_t constant. For example, 4096 gives 4 294 967 296 rather
    // than a wrapped value.
    const std::uint64_t maximum = limitMiB * kBytesPerMiB;
    std::uint64_t size = TotalSize();
    // OFFSET k selects the (k+1)th oldest event_id, so each pass deletes the k oldest remaining
    // rows. The loop stops when the total stops shrinking, so zero-sized rows or a failed delete
    // cannot loop forever. A size of 0 also ends it, which includes an unreadable sum.
    for (std::uint64_t k = 1; size != 0 && size > maximum; ++k) {
        KLOG_TO(log_, LogLevel::Debug,
                "Logs size is: %I64u and max allowed size is: %I64u. Deleting %I64u records", size,
                maximum, k);
        database_.ExecQuery(
            "DELETE FROM devices_log WHERE event_id < (SELECT event_id FROM devices_log ORDER BY "
            "event_id LIMIT 1 OFFSET " +
                std::to_string(k) + ");",
            3);
        const std::uint64_t newSize = TotalSize();
        if (newSize >= size) break;
        size = newSize;
    }
}

void DevicesLog::PruneLogByAge(std::uint32_t days) {
    plat::time::SYSTEMTIME now;
    plat::time::GetLocalTime(now);
    plat::time::FILETIME nowFt;
    if (!plat::time::SystemTimeToFileTime(now, nowFt)) return;
    const std::uint64_t nowUnits = plat::time::ToUint64(nowFt);
    // For example, 30 days is 25 920 000 000 000 units.
    const std::uint64_t span = static_cast<std::uint64_t>(days) * kFileTimeUnitsPerDay;
    // A span reaching back before the calendar's start deletes nothing rather than wrapping.
    if (span >= nowUnits) return;
    plat::time::SYSTEMTIME cut;
    if (!plat::time::FileTimeToSystemTime(plat::time::FromUint64(nowUnits - span), cut)) return;
    // The zero-padded fields make text order match time order. The SQL comparison on m_sysTime is
    // therefore a time comparison only when rows are stored in this same form.
    char sql[128];
    std::snprintf(sql, sizeof sql,
                  "DELETE FROM devices_log WHERE m_sysTime < '%04d-%02d-%02d %02d:%02d:%02d';",
                  cut.wYear, cut.wMonth, cut.wDay, cut.wHour, cut.wMinute, cut.wSecond);
    database_.ExecQuery(sql, 3);
}
