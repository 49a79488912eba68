/*
 * Console handlers for reports on the devices log: the ten most recent devices or files, and the
 * ten most frequent, optionally counted from a time bound that follows the request's second colon.
 * Each query runs on the shared SQLite connection, held locked for the whole report, and comes
 * back as tab-separated lines. Paging through the log is handed to the quick-logs manager, and
 * clearing deletes every row.
 */
#include <sqlite3.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "kavservicedll/console/CommandText.h"
#include "kavservicedll/console/ConsoleCommands.h"
#include "kavservicedll/events/QuickLogsManager.h"
#include "kavservicedll/storage/SQLManager.h"

using namespace command_text;

namespace console_commands {

namespace {

// Rows are grouped per device (vendor id, product id, serial) and joined with the devices table
// for the user's description and capacity; columns 0 and 1 are the product and vendor ids.
constexpr char kLastTenDevices[] =
    "SELECT dl.m_dwPid, dl.m_dwVid, dl.m_szSerialNo, dl.m_szDescription, dl.m_szProductName, "
    "dl.m_szVendorName, dl.m_szUserName, dl.m_dwDeviceType, d.m_szUserDescription, "
    "d.m_deviceCapacity FROM     devices_log dl LEFT OUTER JOIN     devices d ON     d.m_dwPid = "
    "dl.m_dwPid AND     d.m_dwVid = dl.m_dwVid AND     d.m_szSerialNo = dl.m_szSerialNo WHERE    "
    "dl.evtType = 1 GROUP BY     dl.m_dwVid, dl.m_dwPid, dl.m_szSerialNo ORDER BY dl.m_sysTime "
    "DESC LIMIT 10;";
// Column 0 is the count, so the ids move to columns 1 and 2; the optional date filter is appended
// right after this head, which is why it ends with a space.
constexpr char kMostTenDevicesHead[] =
    "SELECT COUNT(dl.m_dwPid) as Number, dl.m_dwPid, dl.m_dwVid, dl.m_szSerialNo, "
    "dl.m_szDescription, dl.m_szProductName, dl.m_szVendorName, dl.m_szUserName, "
    "dl.m_dwDeviceType, d.m_szUserDescription, d.m_deviceCapacity FROM     devices_log dl LEFT "
    "OUTER JOIN     devices d ON     d.m_dwPid = dl.m_dwPid AND     d.m_dwVid = dl.m_dwVid AND     "
    "d.m_szSerialNo = dl.m_szSerialNo WHERE    dl.evtType NOT IN (5, 6, 7, 8, 9) ";
constexpr char kMostTenDevicesTail[] =
    "GROUP BY     dl.m_dwVid, dl.m_dwPid, dl.m_szSerialNo ORDER BY number DESC LIMIT 10;";
// Event types 5 to 9 are the file events, grouped by file name.
constexpr char kLastTenFiles[] =
    "SELECT dl.m_szFileName, dl.m_szDescription, dl.m_szUserName, dl.m_szFileType, dl.evtType "
    "FROM     devices_log dl WHERE    dl.evtType IN (5, 6, 7, 8, 9) GROUP BY     dl.m_szFileName "
    "ORDER BY dl.m_sysTime DESC LIMIT 10;";
constexpr char kMostTenFilesHead[] =
    "SELECT COUNT (dl.m_szFileName) as Number, dl.m_szFileName, dl.m_szDescription, "
    "dl.m_szUserName, dl.m_szFileType, dl.evtType FROM     devices_log dl WHERE    dl.evtType IN "
    "(5, 6, 7, 8, 9) ";
constexpr char kMostTenFilesTail[] = "GROUP BY     dl.m_szFileName ORDER BY Number DESC LIMIT 10;";
// The lower bound of the time is a value, never SQL: it is bound, so a quote in it is text.
constexpr char kDateFilter[] = "AND dl.m_sysTime >= ? ";

// Every row as its columns joined by tabs and ended by a line feed; the columns in `hexColumns`
// as upper-case hexadecimal of at least four digits. "FAILED" when the query cannot be made.
std::u16string Report(const std::string& sql, const std::set<int>& hexColumns,
                      const std::optional<std::string>& bound) {
    // The locked connection is held until the function returns, so stepping and finalizing stay
    // under the lock.
    CSQLManager::Locked connection = CSQLManager::Instance().LockedConnection();
    if (connection.db() == nullptr) return u"FAILED";
    sqlite3_stmt* statement = nullptr;
    // Finalizing is done on the failure path too; it accepts a null statement.
    if (sqlite3_prepare_v2(connection.db(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return u"FAILED";
    }
    // Parameter 1 exists only when the date filter was appended; SQLITE_TRANSIENT makes SQLite
    // keep its own copy.
    if (bound)
        sqlite3_bind_text(statement, 1, bound->c_str(), static_cast<int>(bound->size()),
                          SQLITE_TRANSIENT);
    std::string text;
    // Stepping stops at the first result that is not a row, whether done or an error, and the text
    // gathered so far is returned.
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(statement);
        for (int c = 0; c < columns; ++c) {
            if (c > 0) text += '\t';
            // A NULL column leaves an empty field, but its tab separator is still written, so the
            // column positions stay aligned.
            if (sqlite3_column_type(statement, c) == SQLITE_NULL) continue;
            if (hexColumns.contains(c)) {
                char hex[24];
                // A value of 0x781 is written as "0781"; wider values keep all their digits.
                std::snprintf(hex, sizeof hex, "%04llX",
                              static_cast<unsigned long long>(sqlite3_column_int64(statement, c)));
                text += hex;
            } else {
                const auto* value = sqlite3_column_text(statement, c);
                if (value) text += reinterpret_cast<const char*>(value);
            }
        }
        text += '\n';
    }
    sqlite3_finalize(statement);
    return Utf16(text);
}

// The date after the request's second colon, when it has one.
std::optional<std::string> DateBound(std::u16string_view request) {
    // "A:B:xyz" gives "xyz"; "A:B" gives no bound, so the query runs without the filter.
    const size_t first = request.find(u':');
    const size_t second = request.find(u':', first + 1);
    if (second == std::u16string_view::npos) return std::nullopt;
    return Utf8(request.substr(second + 1));
}

std::u16string MostTen(std::u16string_view request, const char* head, const char* tail,
                       const std::set<int>& hexColumns) {
    const std::optional<std::string> bound = DateBound(request);
    // The filter goes between the WHERE clause of the head and the GROUP BY of the tail.
    return Report(std::string(head) + (bound ? kDateFilter : "") + tail, hexColumns, bound);
}

}  // namespace

std::u16string GetLog(std::u16string_view request) {
    return CQuickLogsManager::Instance().devicesLog().HandleLogRequest(request);
}

std::u16string LastTenDevices(std::u16string_view) {
    return Report(kLastTenDevices, {0, 1}, std::nullopt);
}

std::u16string MostTenDevices(std::u16string_view request) {
    return MostTen(request, kMostTenDevicesHead, kMostTenDevicesTail, {1, 2});
}

std::u16string LastTenFiles(std::u16string_view) {
    return Report(kLastTenFiles, {}, std::nullopt);
}

std::u16string MostTenFiles(std::u16string_view request) {
    return MostTen(request, kMostTenFilesHead, kMostTenFilesTail, {});
}

std::u16string ClearLog(std::u16string_view) {
    // The query's result is not checked; the reply is "OK" in every case.
    CSQLManager::Instance().ExecQuery("DELETE FROM devices_log;");
    return u"OK";
}

}  // namespace console_commands
