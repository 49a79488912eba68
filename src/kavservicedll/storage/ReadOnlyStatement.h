// Statements whose text comes partly from outside the service (the console's log conditions
// and orderings): prepared so that they can only read, whatever the outside part holds.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string_view>

class Logger;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Prepares `sql` on `connection` (held by the caller under the database lock) as exactly one
// statement that reads and nothing else: no write, no ATTACH, no PRAGMA that changes state, no
// second statement after it. Null, logged as an ERROR, when the text is anything else or does
// not prepare.
Statement PrepareReadOnly(sqlite3* connection, std::string_view sql, Logger& log);
