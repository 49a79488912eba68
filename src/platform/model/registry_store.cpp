/*
 * Thin SQLite accessors for the registry model's reg_keys and reg_values tables. Each function
 * prepares one statement through SqliteStmt, binds the folded key path (and the folded value name)
 * and steps it once, or until rows run out. Rows are matched on the folded columns, while path and
 * name keep the spelling they were first written with. Subtree operations turn a key into a
 * half-open string range with DescendantRange, so one comparison selects every descendant. Writes
 * return ERROR_DATABASE_FAILURE when the step does not finish, and two of them read
 * sqlite3_changes to report whether a row was touched.
 */
#include "platform/model/registry_store.h"

#include <sqlite3.h>
#include <utility>

#include "platform/sqlite_stmt.h"

namespace plat::model {

namespace {

// Range bounds that select every key strictly below `keyFolded` (a backslash is 0x5C, ']' 0x5D).
std::pair<std::string, std::string> DescendantRange(std::string_view keyFolded) {
    // Example: "hklm\sw" gives the bounds "hklm\sw\" and "hklm\sw]". "hklm\sw\x" falls inside
    // them, "hklm\swx" sorts above the upper bound, and "hklm\sw" itself sorts below the lower
    // one. Sibling keys that only share a name prefix are therefore left out.
    return {std::string(keyFolded) + "\\", std::string(keyFolded) + "]"};
}

// Expects the columns in the order name, type, data; the type column is read as a 64-bit integer
// and narrowed to DWORD.
RegValueRow ValueFrom(const SqliteStmt& stmt) {
    return {stmt.text(0), static_cast<DWORD>(stmt.int64(1)), stmt.blob(2)};
}

}  // namespace

bool RegKeyExists(sqlite3* db, std::string_view keyFolded) {
    SqliteStmt stmt(db, "SELECT 1 FROM reg_keys WHERE path_folded=?");
    stmt.bind(1, keyFolded);
    // A failed step reads the same as a missing row.
    return stmt.step() == SQLITE_ROW;
}

std::string ReadRegKeyPath(sqlite3* db, std::string_view keyFolded) {
    SqliteStmt stmt(db, "SELECT path FROM reg_keys WHERE path_folded=?");
    stmt.bind(1, keyFolded);
    // The empty string covers both a missing row and a failed step.
    return stmt.step() == SQLITE_ROW ? stmt.text(0) : std::string();
}

WinError InsertRegKey(sqlite3* db, std::string_view keyFolded, std::string_view path, bool& added) {
    // Cleared first, so it is false on the failure return too.
    added = false;
    // OR IGNORE leaves an existing row with the same folded path untouched, which is how the first
    // spelling survives.
    SqliteStmt insert(db, "INSERT OR IGNORE INTO reg_keys(path_folded, path) VALUES(?, ?)");
    insert.bind(1, keyFolded).bind(2, path);
    if (insert.step() != SQLITE_DONE) return ERROR_DATABASE_FAILURE;
    // sqlite3_changes counts rows changed by the last statement on this connection; an ignored
    // insert counts zero.
    added = sqlite3_changes(db) > 0;
    return ERROR_SUCCESS;
}

WinError DeleteRegKeyTree(sqlite3* db, std::string_view keyFolded) {
    const auto [low, high] = DescendantRange(keyFolded);
    // The key itself needs the equality test, because the range only starts after its trailing
    // separator.
    SqliteStmt stmt(db,
                    "DELETE FROM reg_keys WHERE path_folded=? OR (path_folded>=? AND "
                    "path_folded<?)");
    stmt.bind(1, keyFolded).bind(2, low).bind(3, high);
    return stmt.step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_DATABASE_FAILURE;
}

std::vector<std::string> ReadRegKeysBelow(sqlite3* db, std::string_view keyFolded) {
    const auto [low, high] = DescendantRange(keyFolded);
    SqliteStmt stmt(db,
                    "SELECT path FROM reg_keys WHERE path_folded>=? AND path_folded<? ORDER "
                    "BY path_folded");
    stmt.bind(1, low).bind(2, high);
    std::vector<std::string> paths;
    while (stmt.step() == SQLITE_ROW) paths.push_back(stmt.text(0));
    return paths;
}

bool ReadRegValue(sqlite3* db, std::string_view keyFolded, std::string_view nameFolded,
                  RegValueRow& row) {
    SqliteStmt stmt(db,
                    "SELECT name, type, data FROM reg_values WHERE key_folded=? AND "
                    "name_folded=?");
    stmt.bind(1, keyFolded).bind(2, nameFolded);
    if (stmt.step() != SQLITE_ROW) return false;
    row = ValueFrom(stmt);
    return true;
}

std::vector<RegValueRow> ReadRegValues(sqlite3* db, std::string_view keyFolded) {
    SqliteStmt stmt(db,
                    "SELECT name, type, data FROM reg_values WHERE key_folded=? ORDER BY "
                    "rowid");
    stmt.bind(1, keyFolded);
    std::vector<RegValueRow> rows;
    while (stmt.step() == SQLITE_ROW) rows.push_back(ValueFrom(stmt));
    return rows;
}

WinError PutRegValue(sqlite3* db, std::string_view keyFolded, std::string_view nameFolded,
                     std::string_view name, DWORD type, const void* data, std::size_t size) {
    // An upsert updates the row in place, so the rowid stays the same and a replaced value keeps
    // its place in ReadRegValues' rowid order.
    SqliteStmt stmt(db,
                    "INSERT INTO reg_values(key_folded, name_folded, name, type, data) "
                    "VALUES(?, ?, ?, ?, ?) ON CONFLICT(key_folded, name_folded) DO UPDATE "
                    "SET type=excluded.type, data=excluded.data");
    // An empty value is an empty blob, not NULL (which the column refuses).
    static const std::uint8_t kEmpty = 0;
    stmt.bind(1, keyFolded).bind(2, nameFolded).bind(3, name).bind(4, type);
    // With size zero, kEmpty's address is bound instead of data, so the bound pointer is never
    // null even when data is.
    stmt.bindBlob(5, size ? data : &kEmpty, size);
    return stmt.step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_DATABASE_FAILURE;
}

WinError DeleteRegValue(sqlite3* db, std::string_view keyFolded, std::string_view nameFolded,
                        bool& deleted) {
    deleted = false;
    SqliteStmt stmt(db, "DELETE FROM reg_values WHERE key_folded=? AND name_folded=?");
    stmt.bind(1, keyFolded).bind(2, nameFolded);
    if (stmt.step() != SQLITE_DONE) return ERROR_DATABASE_FAILURE;
    // Same rule as in InsertRegKey: a missing value is a success with deleted left false.
    deleted = sqlite3_changes(db) > 0;
    return ERROR_SUCCESS;
}

}  // namespace plat::model
