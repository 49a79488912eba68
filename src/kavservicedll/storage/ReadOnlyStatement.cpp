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

// Called once the statement has run its whole allowance: it stops it.
int StopStatement(void*) {
    return 1;
}

bool OnlySeparatorsLeft(std::string_view tail) {
    return tail.find_first_not_of("; \t\r\n") == std::string_view::npos;
}

}  // namespace

void StatementFinalizer::operator()(sqlite3_stmt* statement) const {
    sqlite3* connection = sqlite3_db_handle(statement);
    sqlite3_finalize(statement);
    sqlite3_progress_handler(connection, 0, nullptr, nullptr);
    sqlite3_limit(connection, SQLITE_LIMIT_LENGTH, connectionLengthLimit);
}

Statement PrepareReadOnly(sqlite3* connection, std::string_view sql, int instructions,
                          Logger& log) {
    if (!connection) {
        KLOG_TO(log, LogLevel::Error, "Failed to create statement: %d", SQLITE_MISUSE);
        return nullptr;
    }
    const int lengthLimit = sqlite3_limit(connection, SQLITE_LIMIT_LENGTH, kReadOnlyLongestValue);
    sqlite3_progress_handler(connection, instructions, &StopStatement, nullptr);
    sqlite3_set_authorizer(connection, &AllowOnlyReading, nullptr);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    sqlite3_set_authorizer(connection, nullptr, nullptr);
    if (!raw) {
        sqlite3_progress_handler(connection, 0, nullptr, nullptr);
        sqlite3_limit(connection, SQLITE_LIMIT_LENGTH, lengthLimit);
    }
    Statement statement(raw, StatementFinalizer{lengthLimit});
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
