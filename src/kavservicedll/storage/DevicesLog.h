// The devices log: the permanent record of device, file and user events in `devices_log`,
// held to a configured size or age by pruning, and read by the console through filtered pages
// and counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavservicedll/storage/Tables.h"
#include "platform/win_types.h"

class ApplicationSettings;
class CSQLManager;
class Logger;

class DevicesLog {
public:
    DevicesLog(CSQLManager& database, const ApplicationSettings& settings, Logger& log);
    DevicesLog(const DevicesLog&) = delete;
    DevicesLog& operator=(const DevicesLog&) = delete;

    // Prunes when due (the first row after start, every 10 000th, or 12 hours after the
    // previous row), then inserts the row with its accounted size.
    void AddRecord(DevicesLogRow row);

    // One page of the log joined with the devices' own descriptions: the filter is
    // "offset:limit:" with "*" for no offset or no limit, then optionally "WHERE:" condition
    // and ":ORDER:" ordering (console SQL, run so that it can only read). Rows of 20
    // tab-separated columns, each ended by a line feed; nothing for a malformed filter or a
    // query that fails or would do more than read.
    std::optional<std::u16string> QueryFiltered(std::u16string_view filter);
    // The number of rows, of those matching the condition after a leading "WHERE:"; nothing on
    // failure.
    std::optional<std::u16string> CountFiltered(std::u16string_view filter);
    // "GET:LOG:COUNT:..." and "GET:LOG:FILTER:..." of the console; an empty text for anything
    // else and for a query that gave nothing.
    std::u16string HandleLogRequest(std::u16string_view request);

    // The sum of the rows' accounted sizes; 0 when it cannot be read.
    std::uint64_t TotalSize();
    // Deletes the oldest rows, 1 then 2, 3 ... at a time, until the log is at most
    // `limitMiB` MiB or a pass frees nothing.
    void PruneLogSize(std::uint32_t limitMiB);
    // Deletes the rows older than `days` days before now (local time).
    void PruneLogByAge(std::uint32_t days);

private:
    void PruneIfDue();

    CSQLManager& database_;
    const ApplicationSettings& settings_;
    Logger& log_;
    // Touched only by the event worker, the one writer of rows.
    std::uint32_t rowsAdded_ = 0;
    plat::DWORD previousAddTick_ = 0;
};
