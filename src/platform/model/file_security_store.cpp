/*
 * Reads and writes rows of the file_security table, plus the letter lookup in volumes, on a
 * connection the caller already holds, with each call preparing its statements through SqliteStmt.
 * Keys are folded paths. The delete and move functions reach a key and every key below it through
 * the shared kSelfOrBelow condition, which compares a prefix ending in a backslash.
 */
#include "platform/model/file_security_store.h"

#include <sqlite3.h>
#include <utility>

#include "platform/sqlite_stmt.h"

namespace plat::model {

namespace {

// "x:\dir" matches itself and "x:\dir\..." but not "x:\dir2".
constexpr char kSelfOrBelow[] =
    "(path_folded = ?1 OR substr(path_folded, 1, length(?1) + 1) = "
    "?1 || '\\')";

}  // namespace

// A failed prepare or step also yields false, the same as when no volume holds the letter.
bool ReadVolumeNameByLetter(sqlite3* db, char letter, std::string& name) {
    SqliteStmt stmt(db, "SELECT name FROM volumes WHERE letter = ?1");
    if (!stmt.ok() || stmt.bind(1, std::string(1, letter)).step() != SQLITE_ROW) return false;
    name = stmt.text(0);
    return true;
}

// dacl is reset first, so a missing row, a failed query and undecodable data all leave it empty.
// Only SQLITE_DONE with no row counts as success without a DACL.
WinError ReadFileDacl(sqlite3* db, std::string_view key, std::optional<security::Acl>& dacl) {
    dacl.reset();
    SqliteStmt stmt(db, "SELECT dacl FROM file_security WHERE path_folded = ?1");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    const int rc = stmt.bind(1, key).step();
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    if (rc != SQLITE_ROW) return ERROR_DATABASE_FAILURE;
    security::Acl kept;
    if (!security::DeserializeAcl(stmt.blob(0), kept)) return ERROR_INVALID_DATA;
    dacl = std::move(kept);
    return ERROR_SUCCESS;
}

WinError WriteFileDacl(sqlite3* db, std::string_view key, const security::Acl& dacl) {
    const auto data = security::SerializeAcl(dacl);
    SqliteStmt stmt(db, "INSERT OR REPLACE INTO file_security(path_folded, dacl) VALUES(?1, ?2)");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, key).bindBlob(2, data.data(), data.size());
    return stmt.step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_DATABASE_FAILURE;
}

WinError DeleteFileDacls(sqlite3* db, std::string_view key) {
    SqliteStmt stmt(db, std::string("DELETE FROM file_security WHERE ") + kSelfOrBelow);
    return stmt.ok() && stmt.bind(1, key).step() == SQLITE_DONE ? ERROR_SUCCESS
                                                                : ERROR_DATABASE_FAILURE;
}

// The destination subtree is dropped first so that renamed keys cannot clash with rows already
// there. Example: from 'c:\a' to 'c:\b', 'c:\a\f' keeps substr from position length('c:\a')+1 = 5,
// which is '\f', and becomes 'c:\b\f'.
WinError MoveFileDacls(sqlite3* db, std::string_view fromKey, std::string_view toKey) {
    SqliteStmt drop(db, std::string("DELETE FROM file_security WHERE ") + kSelfOrBelow);
    SqliteStmt move(db, std::string("UPDATE file_security SET path_folded = ?2 || "
                                    "substr(path_folded, length(?1) + 1) WHERE ") +
                            kSelfOrBelow);
    // Both statements are prepared before either runs, so a prepare failure leaves the table
    // untouched.
    if (!drop.ok() || !move.ok()) return ERROR_DATABASE_FAILURE;
    if (drop.bind(1, toKey).step() != SQLITE_DONE) return ERROR_DATABASE_FAILURE;
    move.bind(1, fromKey).bind(2, toKey);
    return move.step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_DATABASE_FAILURE;
}

}  // namespace plat::model
