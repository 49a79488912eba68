/*
 * Owns one prepared statement. The constructor prepares it and keeps the prepare result. When
 * preparing failed, the binders do nothing and step() returns that result, so callers can chain
 * binds and check a single result.
 */
#include "platform/sqlite_stmt.h"

#include <sqlite3.h>

namespace plat {

SqliteStmt::SqliteStmt(sqlite3* db, std::string_view sql) {
    prepareResult_ =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    // Keeps the handle null on failure, so ok() is false and the destructor's finalize of a null
    // handle does nothing.
    if (prepareResult_ != SQLITE_OK) stmt_ = nullptr;
}

SqliteStmt::~SqliteStmt() {
    sqlite3_finalize(stmt_);
}

SqliteStmt& SqliteStmt::bind(int index, std::int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

SqliteStmt& SqliteStmt::bind(int index, std::string_view text) {
    if (stmt_)
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    return *this;
}

SqliteStmt& SqliteStmt::bindBlob(int index, const void* data, size_t size) {
    if (stmt_) sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
}

SqliteStmt& SqliteStmt::bindNull(int index) {
    if (stmt_) sqlite3_bind_null(stmt_, index);
    return *this;
}

int SqliteStmt::step() {
    // With no statement this returns the prepare error, so a loop that runs while step() returns
    // SQLITE_ROW ends at once.
    return stmt_ ? sqlite3_step(stmt_) : prepareResult_;
}

void SqliteStmt::reset() {
    if (stmt_) sqlite3_reset(stmt_);
}

// The column readers do not check stmt_ and are meant for use after step() returned SQLITE_ROW.
std::int64_t SqliteStmt::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string SqliteStmt::text(int column) const {
    // A NULL column yields an empty string.
    const auto* p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
}

std::vector<std::uint8_t> SqliteStmt::blob(int column) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    // A NULL or zero-length blob gives a null pointer and so an empty vector.
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

bool SqliteStmt::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

}  // namespace plat
