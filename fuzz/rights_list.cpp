// The rights list the console sends with "PUT:RIGHTS:*": a pair stream whose values are the rows
// of the policy table. Each row the service takes from it must be stored exactly as sent (its
// texts quoted so that no quote, comma or SQL of the console's text changes the statement), and
// the rows must print as the rights text and the console's list without harm.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavservicedll/policy/ConsoleRightsRows.h"
#include "kavservicedll/policy/RightEntry.h"
#include "kavservicedll/policy/RightsText.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "rights_list fuzz target: %s\n", what.c_str());
    std::abort();
}

// A fresh in-memory SQLite database for each input, holding only the table built by CreateSql.
// Copying is deleted because each object owns the db_ handle that its destructor closes.
class MemoryDatabase {
public:
    MemoryDatabase() {
        if (sqlite3_open(":memory:", &db_) != SQLITE_OK) Fail("cannot open a database");
        Exec(CThrustedTable().CreateSql());
    }
    ~MemoryDatabase() { sqlite3_close(db_); }
    MemoryDatabase(const MemoryDatabase&) = delete;
    MemoryDatabase& operator=(const MemoryDatabase&) = delete;

    // A refused statement aborts with SQLite's message and the SQL text, so a row whose SQL no
    // longer parses counts as a finding. SQLite allocates the message, so it is freed with
    // sqlite3_free.
    void Exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            Fail("statement refused (" + text + "): " + sql);
        }
    }

    // The row just written, as the table holds it.
    void CheckLastRow(const CThrustedTable& sent) {
        sqlite3_stmt* statement = nullptr;
        // The call must follow the Exec of the same row, because last_insert_rowid() names the row
        // most recently inserted on this connection.
        const char* sql =
            "SELECT dwDeviceType, dwVid, dwPid, szSerialNo, dwRight, use_whitelist, file_types, "
            "ft_rule FROM thrusted WHERE rowid = last_insert_rowid()";
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
            Fail("cannot read the row back");
        if (sqlite3_step(statement) != SQLITE_ROW) Fail("the row written is not in the table");
        const auto number = [&](int column) { return sqlite3_column_int64(statement, column); };
        // The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so texts
        // with embedded NUL bytes compare whole. A NULL column reads as empty.
        const auto text = [&](int column) {
            const auto* bytes = sqlite3_column_text(statement, column);
            return std::string(bytes ? reinterpret_cast<const char*>(bytes) : "",
                               static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        };
        // Every column is compared with the row as sent. A quote or comma that leaked out of its
        // quoting would show here as a changed text, or earlier as a refused statement.
        const bool same = number(0) == sent.dwDeviceType && number(1) == sent.dwVid &&
                          number(2) == sent.dwPid && text(3) == sent.szSerialNo &&
                          number(4) == sent.dwRight && number(5) == sent.use_whitelist &&
                          text(6) == sent.file_types && number(7) == sent.ft_rule;
        sqlite3_finalize(statement);
        if (!same) Fail("the row stored differs from the row sent: " + sent.RowSql());
    }

private:
    sqlite3* db_ = nullptr;
};

// Converts the stored row into the form the rights_text functions take. Any nonzero use_whitelist
// becomes true, and ft_rule is narrowed to a signed 32-bit value.
RightEntry EntryOf(const CThrustedTable& row) {
    RightEntry entry;
    entry.dwDeviceType = row.dwDeviceType;
    entry.dwVid = row.dwVid;
    entry.dwPid = row.dwPid;
    entry.szSerialNo = row.szSerialNo;
    entry.dwRight = row.dwRight;
    entry.use_whitelist = row.use_whitelist != 0;
    entry.file_types = row.file_types;
    entry.ft_rule = static_cast<std::int32_t>(row.ft_rule);
    return entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<ConsoleRightsRows> list =
        ReadConsoleRightsRows(std::span<const std::uint8_t>(data, size));
    // Input that does not read as a console rights list is not checked further.
    if (!list) return 0;

    MemoryDatabase database;
    std::vector<RightEntry> entries;
    for (const CThrustedTable& row : list->rows) {
        database.Exec(row.RowSql());
        database.CheckLastRow(row);
        entries.push_back(EntryOf(row));
        // The limit is checked row by row as each entry is added, so the fault names the row that
        // passed it.
        if (rights_text::RowText(entries.back()).size() > rights_text::kRowTextLimit)
            Fail("a row of the rights text past its limit");
    }
    const rights_text::Dump dump = rights_text::DumpRights(entries);
    // Thirty-two is the length of an MD5 digest written in hexadecimal: 16 bytes of two digits
    // each.
    if (dump.hash.size() != 32) Fail("a rights hash that is not an MD5 digest");
    (void)rights_text::ConsoleText(entries);
    return 0;
}
