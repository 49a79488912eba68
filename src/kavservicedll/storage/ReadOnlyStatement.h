// Statements whose text comes partly from outside the service (the console's log conditions
// and orderings): prepared so that they can only read, whatever the outside part holds.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string_view>

class Logger;

// Finalizes a statement of PrepareReadOnly and gives its connection back its own bounds.
struct StatementFinalizer {
    int connectionLengthLimit = -1;
    void operator()(sqlite3_stmt* statement) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// No text or blob such a statement makes may be longer than this (SQLITE_TOOBIG), so that it
// cannot take the memory of the service; far more than any value of the service database.
inline constexpr int kReadOnlyLongestValue = 1 << 20;

// Prepares `sql` on `connection` (held by the caller under the database lock) as exactly one
// statement that reads and nothing else: no write, no ATTACH, no PRAGMA that changes state, no
// second statement after it. Null, logged as an ERROR, when the text is anything else or does
// not prepare. Until the statement is finalized the connection keeps its values within the
// bound above and stops it (a step answers SQLITE_INTERRUPT) once it has run `instructions`
// virtual machine instructions, so that it cannot hold the database lock for ever; the caller
// steps it while holding the lock.
Statement PrepareReadOnly(sqlite3* connection, std::string_view sql, int instructions, Logger& log);
