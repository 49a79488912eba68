#include "kavservicedll/storage/ReadOnlyStatement.h"

#include "kavservicedll/core/Logger.h"

namespace {

// Consulted while the statement is compiled: a plain query only selects, reads columns, calls
// functions and may recurse through a common table expression.
int AllowOnlyReading(void*, int action, const char*, const char*, const char*, const char*) {
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        default:
            return SQLITE_DENY;
    }
}

bool OnlySeparatorsLeft(std::string_view tail) {
    return tail.find_first_not_of("; \t\r\n") == std::string_view::npos;
}

}  // namespace

Statement PrepareReadOnly(sqlite3* connection, std::string_view sql, Logger& log) {
    if (!connection) {
        KLOG_TO(log, LogLevel::Error, "Failed to create statement: %d", SQLITE_MISUSE);
        return nullptr;
    }
    sqlite3_set_authorizer(connection, &AllowOnlyReading, nullptr);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    sqlite3_set_authorizer(connection, nullptr, nullptr);
    Statement statement(raw);
    if (rc != SQLITE_OK || !statement) {
        KLOG_TO(log, LogLevel::Error, "Failed to create statement: %d (%s)", rc,
                sqlite3_errmsg(connection));
        return nullptr;
    }
    // The authorizer already refused writes; these two also catch what it is not asked about.
    if (!sqlite3_stmt_readonly(statement.get()) ||
        !OnlySeparatorsLeft(sql.substr(static_cast<size_t>(tail - sql.data())))) {
        KLOG_TO(log, LogLevel::Error,
                "Refused a query that does more than read: it writes or holds a second "
                "statement");
        return nullptr;
    }
    return statement;
}
