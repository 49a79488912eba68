/*
 * Opens a fresh read-write SQLite connection per call, owned by a unique_ptr that closes it, with
 * a busy timeout so a lock held by the owning process is waited out. ExecSql runs statements and
 * returns the error text; QueryText reads one text cell.
 */
#include "support/database_file.h"

#include <sqlite3.h>

#include <memory>

namespace {

// The owner may be in the middle of a write; wait for it rather than fail.
constexpr int kBusyTimeoutMs = 10000;

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

Database Open(const std::filesystem::path& file, std::string& error) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // The handle is owned before the result is checked, because sqlite3_open_v2 may hand back a
    // handle even on failure and it must still be closed.
    Database owned(db);
    if (rc != SQLITE_OK) {
        // Without a handle only the result code's generic text is available.
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return owned;
}

}  // namespace

bool ExecSql(const std::filesystem::path& file, const std::string& sql, std::string& error) {
    const Database db = Open(file, error);
    if (!db) return false;
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    // The message may be unset, so the connection's last error is the fallback; freeing a null
    // message is a no-op.
    error = message ? message : sqlite3_errmsg(db.get());
    sqlite3_free(message);
    return false;
}

std::optional<std::string> QueryText(const std::filesystem::path& file, const std::string& sql) {
    std::string error;
    const Database db = Open(file, error);
    if (!db) return std::nullopt;
    sqlite3_stmt* statement = nullptr;
    // A failed prepare leaves no statement to finalize.
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        return std::nullopt;
    std::optional<std::string> value;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        value = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
    return value;
}
