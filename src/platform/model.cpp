/*
 * Locates the machine root and gives the process one shared database connection to it. Root takes
 * a ScopedRoot override first, then the environment variable, then a default relative path, made
 * absolute. WithDb opens the connection again whenever the root's database path changes, runs the
 * caller's work under a recursive mutex and wraps outermost write calls in a transaction that
 * nested calls join. CreateSchema writes the tables and the version number that OpenExisting
 * insists on, and CloseDb drops the connection so the next WithDb opens it afresh.
 */
#include "platform/model.h"

#include <cstdlib>
#include <mutex>

namespace plat::model {

namespace fs = std::filesystem;

namespace {

// CreateSchema stores this number in the meta table, and OpenExisting rejects a database carrying
// any other.
constexpr int kSchemaVersion = 1;

struct Connection {
    std::recursive_mutex lock;
    sqlite3* db = nullptr;
    fs::path path;
    int depth = 0;  // nesting of WithDb on the thread that holds the lock
};

Connection& TheConnection() {
    // A function-local static is built on first use, so its mutex exists before any caller locks
    // it.
    static Connection connection;
    return connection;
}

bool Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

sqlite3* OpenExisting(const fs::path& path) {
    std::error_code ec;
    // A missing path, or a folder at the path, gives null without asking sqlite, which is opened
    // below without SQLITE_OPEN_CREATE.
    if (!fs::is_regular_file(path, ec)) return nullptr;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    // Waits up to 15 seconds for another connection's lock before a statement reports busy.
    sqlite3_busy_timeout(db, 15000);
    sqlite3_stmt* stmt = nullptr;
    // Valid only when the meta table exists, has a schema row and that row's value equals
    // kSchemaVersion; a database from any other schema is closed and treated as absent.
    bool valid = sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key='schema'", -1, &stmt,
                                    nullptr) == SQLITE_OK &&
                 sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == kSchemaVersion;
    sqlite3_finalize(stmt);
    if (!valid || !Exec(db, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;")) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

std::filesystem::path& RootOverride() {
    static std::filesystem::path path;
    return path;
}

}  // namespace

ScopedRoot::ScopedRoot(const fs::path& root) : previous_(RootOverride()) {
    // Kept absolute and normalised, so a relative staging path keeps naming the same folder even
    // if the working folder changes later.
    RootOverride() = fs::absolute(root).lexically_normal();
}

ScopedRoot::~ScopedRoot() { RootOverride() = previous_; }

fs::path Root() {
    if (!RootOverride().empty()) return RootOverride();
    const char* env = std::getenv(kMachineEnv);
    // An empty variable counts as unset.
    fs::path root = (env && *env) ? fs::path(env) : fs::path(".wardline/machine");
    std::error_code ec;
    fs::path absolute = fs::absolute(root, ec);
    // When the path cannot be made absolute, the relative path is returned as it is.
    return ec ? root : absolute.lexically_normal();
}

fs::path DatabasePath() { return Root() / "machine.db"; }
fs::path DriveC() { return Root() / "drive_c"; }
fs::path DosDevices() { return Root() / "dosdevices"; }
fs::path Subfolder(const char* name) { return Root() / name; }

bool Exists() {
    // True only when the database opens and carries the current schema; write is false, so no
    // transaction is started.
    return WithDb(false, [](sqlite3*) { return ERROR_SUCCESS; }) == ERROR_SUCCESS;
}

WinError WithDb(bool write, const std::function<WinError(sqlite3*)>& work) {
    Connection& c = TheConnection();
    std::lock_guard guard(c.lock);
    // Only the outermost call checks the path, so a nested call never swaps the connection under
    // its caller's open transaction.
    if (c.depth == 0) {
        const fs::path path = DatabasePath();
        if (!c.db || c.path != path) {
            sqlite3_close(c.db);
            c.db = OpenExisting(path);
            c.path = c.db ? path : fs::path();
        }
    }
    if (!c.db) return ERROR_BAD_ENVIRONMENT;
    // A nested call runs inside the outer call's transaction, if there is one, and neither begins
    // nor ends one; its error reaches the outer work only as its return value.
    if (c.depth > 0) {
        ++c.depth;
        WinError result = work(c.db);
        --c.depth;
        return result;
    }
    // BEGIN IMMEDIATE takes the write lock at once, so a busy database fails here, after the busy
    // timeout, rather than partway through the work.
    if (write && !Exec(c.db, "BEGIN IMMEDIATE")) return ERROR_BUSY;
    ++c.depth;
    WinError result = work(c.db);
    --c.depth;
    if (write) {
        // Any error from the work rolls back everything it wrote; a failed COMMIT is also rolled
        // back and reported as ERROR_DATABASE_FAILURE.
        if (result == ERROR_SUCCESS) {
            if (!Exec(c.db, "COMMIT")) {
                Exec(c.db, "ROLLBACK");
                result = ERROR_DATABASE_FAILURE;
            }
        } else {
            Exec(c.db, "ROLLBACK");
        }
    }
    return result;
}

void CloseDb() {
    Connection& c = TheConnection();
    std::lock_guard guard(c.lock);
    // sqlite3_close accepts null, so closing when nothing is open does nothing.
    sqlite3_close(c.db);
    c.db = nullptr;
    c.path.clear();
}

WinError CreateSchema(sqlite3* db) {
    // journal_mode=WAL is stored in the database file and holds for every later connection; the IF
    // NOT EXISTS clauses let the script run again on a database that already has the tables.
    static const char* kSchema = R"SQL(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value);
CREATE TABLE IF NOT EXISTS reg_keys(
    path_folded TEXT PRIMARY KEY,
    path TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS reg_values(
    key_folded TEXT NOT NULL REFERENCES reg_keys(path_folded) ON DELETE CASCADE,
    name_folded TEXT NOT NULL,
    name TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY(key_folded, name_folded));
CREATE TABLE IF NOT EXISTS service_status(
    name_folded TEXT PRIMARY KEY,
    state INTEGER NOT NULL,
    pid INTEGER NOT NULL DEFAULT 0,
    pid_start INTEGER NOT NULL DEFAULT 0,
    controls_accepted INTEGER NOT NULL DEFAULT 0,
    win32_exit_code INTEGER NOT NULL DEFAULT 0,
    specific_exit_code INTEGER NOT NULL DEFAULT 0,
    check_point INTEGER NOT NULL DEFAULT 0,
    wait_hint INTEGER NOT NULL DEFAULT 0,
    dispatcher INTEGER NOT NULL DEFAULT 0,
    changed_ms INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sessions(
    id INTEGER PRIMARY KEY,
    win_station TEXT NOT NULL,
    state INTEGER NOT NULL,  -- WTS_CONNECTSTATE_CLASS
    protocol INTEGER NOT NULL DEFAULT 0,  -- 0 console, 2 RDP
    user_name TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS net_adapters(
    name TEXT PRIMARY KEY COLLATE NOCASE,
    friendly_name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    description TEXT NOT NULL,
    mac BLOB NOT NULL,
    if_index INTEGER NOT NULL UNIQUE,
    if_type INTEGER NOT NULL,
    oper_status INTEGER NOT NULL,  -- IfOperStatus: 1 up, 2 down
    ipv4 TEXT NOT NULL DEFAULT '',  -- dotted addresses separated by spaces
    pnp_instance_id TEXT NOT NULL);
)SQL";
    if (!Exec(db, kSchema)) return ERROR_DATABASE_FAILURE;
    // INSERT OR REPLACE keeps a single schema row when the script runs again.
    std::string sql = "INSERT OR REPLACE INTO meta(key, value) VALUES('schema', " +
                      std::to_string(kSchemaVersion) + ")";
    return Exec(db, sql.c_str()) ? ERROR_SUCCESS : ERROR_DATABASE_FAILURE;
}

}  // namespace plat::model
