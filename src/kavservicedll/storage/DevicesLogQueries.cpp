// The console's reading of the devices log: pages and counts with the console's own SQL
// conditions and orderings, which are run so that they can only read.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/storage/DevicesLog.h"
#include "kavservicedll/storage/ReadOnlyStatement.h"
#include "kavservicedll/storage/SQLManager.h"
#include "platform/text.h"

namespace {

constexpr int kPageColumns = 20;
constexpr std::u16string_view kWhere = u"WHERE:";
constexpr std::u16string_view kOrder = u"ORDER:";

constexpr char kPageSelect[] =
    "select dl.m_dwPid, dl.m_dwVid, dl.m_szSerialNo, dl.m_bEnabled, dl.m_sysTime, dl.evtType, "
    "dl.m_szDescription, dl.m_szFriendlyName, dl.m_szProductName, dl.m_szVendorName, "
    "dl.m_szMachineName, dl.m_szUserName, dl.m_dwFileNameType, dl.m_szFileName, "
    "dl.m_dwDeviceType, dl.field_size, d.m_szUserDescription, d.m_dwDeviceType, "
    "dl.m_szFileType, dl.m_szFileHash from     devices_log dl LEFT OUTER JOIN     devices d ON "
    "    d.m_dwPid = dl.m_dwPid AND     d.m_dwVid = dl.m_dwVid AND     d.m_szSerialNo = "
    "dl.m_szSerialNo";

// "*" (or anything beginning with it) stands for `star`; otherwise the leading decimal number.
long long PageNumber(std::u16string_view text, long long star) {
    if (text.starts_with(u'*')) return star;
    return std::strtoll(plat::text::ToUtf8(text).c_str(), nullptr, 10);
}

struct PageFilter {
    long long offset = 0;
    long long limit = -1;
    std::u16string condition;
    std::u16string order;
};

// "offset:limit:" [ "WHERE:" condition ] [ ":ORDER:" order ]; false without the second colon.
bool ParsePageFilter(std::u16string_view filter, PageFilter& page) {
    const size_t first = filter.find(u':');
    if (first == std::u16string_view::npos) return false;
    const size_t second = filter.find(u':', first + 1);
    if (second == std::u16string_view::npos) return false;
    page.offset = PageNumber(filter.substr(0, first), 0);
    page.limit = PageNumber(filter.substr(first + 1, second - first - 1), -1);

    std::u16string_view rest = filter.substr(second + 1);
    const size_t orderAt = rest.find(kOrder);
    if (orderAt != std::u16string_view::npos) {
        page.order = rest.substr(orderAt + kOrder.size());
        rest = rest.substr(0, orderAt);
    }
    if (rest.starts_with(kWhere)) {
        rest.remove_prefix(kWhere.size());
        // The colon that separates the condition from what follows is not part of it.
        if (rest.ends_with(u':')) rest.remove_suffix(1);
        page.condition = rest;
    }
    return true;
}

std::string PageSql(const PageFilter& page) {
    std::string sql = kPageSelect;
    if (!page.condition.empty()) sql += " where " + plat::text::ToUtf8(page.condition);
    if (!page.order.empty()) sql += " order by " + plat::text::ToUtf8(page.order);
    sql += " limit " + std::to_string(page.limit) + " offset " + std::to_string(page.offset) + ";";
    return sql;
}

// What a statement of the console may run: enough to go through every row of the log many
// times over, and no more, so that a condition or ordering that would never end is stopped.
int InstructionAllowance(sqlite3* connection) {
    constexpr std::int64_t kBase = 20'000'000;
    constexpr std::int64_t kPerRow = 1'000;
    std::int64_t rows = 0;  // the largest rowid: never fewer than the rows there are
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, "SELECT max(rowid) FROM devices_log", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        rows = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return static_cast<int>(std::min<std::int64_t>(
        std::numeric_limits<int>::max(), kBase + std::max<std::int64_t>(rows, 0) * kPerRow));
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

}  // namespace

std::optional<std::u16string> DevicesLog::QueryFiltered(std::u16string_view filter) {
    PageFilter page;
    if (filter.empty() || !ParsePageFilter(filter, page)) return std::nullopt;
    const std::string sql = PageSql(page);

    CSQLManager::Locked connection = database_.LockedConnection();
    const Statement statement =
        PrepareReadOnly(connection.db(), sql, InstructionAllowance(connection.db()), log_);
    if (!statement || sqlite3_column_count(statement.get()) != kPageColumns) return std::nullopt;
    std::string rows;
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        for (int column = 0; column < kPageColumns; ++column) {
            if (column > 0) rows += '\t';
            if (column < 2) {
                char hex[24];
                std::snprintf(
                    hex, sizeof hex, "%04llX",
                    static_cast<unsigned long long>(sqlite3_column_int64(statement.get(), column)));
                rows += hex;
            } else {
                rows += ColumnText(statement.get(), column);
            }
        }
        rows += '\n';
    }
    // A page cut short (a condition stopped for running too long) is no page.
    if (rc != SQLITE_DONE) {
        KLOG_TO(log_, LogLevel::Error, "Reading the log page stopped: %d (%s)", rc,
                sqlite3_errmsg(connection.db()));
        return std::nullopt;
    }
    return plat::text::ToUtf16(rows);
}

std::optional<std::u16string> DevicesLog::CountFiltered(std::u16string_view filter) {
    std::string sql = "select count(*) from devices_log dl ";
    if (filter.starts_with(kWhere))
        sql += " where " + plat::text::ToUtf8(filter.substr(kWhere.size())) + ";";

    CSQLManager::Locked connection = database_.LockedConnection();
    const Statement statement =
        PrepareReadOnly(connection.db(), sql, InstructionAllowance(connection.db()), log_);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return plat::text::ToUtf16(std::to_string(sqlite3_column_int64(statement.get(), 0)));
}

std::u16string DevicesLog::HandleLogRequest(std::u16string_view request) {
    constexpr std::u16string_view kLog = u"GET:LOG:";
    constexpr std::u16string_view kCount = u"COUNT:";
    constexpr std::u16string_view kFilter = u"FILTER:";
    if (!request.starts_with(kLog)) return {};
    request.remove_prefix(kLog.size());
    std::optional<std::u16string> answer;
    if (request.starts_with(kCount)) {
        answer = CountFiltered(request.substr(kCount.size()));
    } else if (request.starts_with(kFilter)) {
        answer = QueryFiltered(request.substr(kFilter.size()));
    }
    return answer.value_or(std::u16string());
}
