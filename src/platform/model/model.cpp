/*
 * Keeps one process-wide SQLite connection to the model database and runs all work on it through
 * WithDb. WithDb reopens the connection when the database path has changed, serialises callers
 * with a recursive mutex and wraps writes in a transaction. Root() decides where the model lives:
 * a ScopedRoot override first, then the environment variable, then a default relative folder.
 * Opening checks file ownership, integrity and the schema version, and records the reason for any
 * failure for LastOpenFailure. CreateDatabase lays out the schema in a new file, apart from the
 * shared connection.
 */
#include "platform/model/model.h"

#include <sqlite3.h>

#include <cstdlib>
#include <mutex>

#include "platform/model/open_failure.h"
#include "platform/sqlite_file.h"

namespace plat::model {

namespace fs = std::filesystem;

namespace {

// CreateSchema stores this in meta under 'schema' and OpenExisting requires it, so a database with
// any other value is refused with ERROR_INVALID_DATA.
constexpr int kSchemaVersion = 1;

// State of the single shared connection; db and path change only under lock, and path is empty
// whenever db is null.
struct Connection {
    // A library that carries the layer is unloaded with its connection closed.
    ~Connection() { sqlite3_close(db); }

    std::recursive_mutex lock;
    sqlite3* db = nullptr;
    fs::path path;
    int depth = 0;  // nesting of WithDb on the thread that holds the lock
};

// As a function-local static, the connection is built on first use and its destructor closes the
// handle at exit.
Connection& TheConnection() {
    static Connection connection;
    return connection;
}

bool Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Set by OpenExisting on every open attempt, which runs inside WithDb under the connection lock;
// LastOpenFailure reads it under the same lock.
OpenFailure& LastFailure() {
    static OpenFailure failure;
    return failure;
}

// Closes whatever handle the failed open left, records the reason, and returns null so that
// callers can return its result directly.
sqlite3* Fail(sqlite3* db, WinError error, std::string what) {
    sqlite3_close(db);
    LastFailure() = {error, std::move(what)};
    return nullptr;
}

// Opens the database of an initialised model, or says in LastFailure() why it cannot.
sqlite3* OpenExisting(const fs::path& path) {
    // Also takes back what the umask of an older init gave everyone else.
    if (const WinError e = sqlite_file::KeepToOwner(path, false)) return Fail(nullptr, e, {});
    sqlite3* db = nullptr;
    if (const int rc = sqlite3_open_v2(path.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr))
        return Fail(db, ERROR_DATABASE_FAILURE, sqlite3_errstr(rc));
    // Waits up to 15 seconds for another process's lock before SQLITE_BUSY. This also bounds how
    // long BEGIN IMMEDIATE in WithDb can block.
    sqlite3_busy_timeout(db, 15000);
    const sqlite_file::Check check = sqlite_file::Examine(db);
    // Damage is told apart from other check failures so that the message can call the file
    // corrupt.
    if (check.damaged) return Fail(db, ERROR_FILE_CORRUPT, check.what);
    if (!check.sound()) return Fail(db, ERROR_DATABASE_FAILURE, check.what);
    sqlite3_stmt* stmt = nullptr;
    // A missing meta table makes prepare fail, and a missing row keeps step from returning
    // SQLITE_ROW; either counts as not a model.
    const bool valid = sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key='schema'", -1,
                                          &stmt, nullptr) == SQLITE_OK &&
                       sqlite3_step(stmt) == SQLITE_ROW &&
                       sqlite3_column_int(stmt, 0) == kSchemaVersion;
    sqlite3_finalize(stmt);
    if (!valid)
        return Fail(db, ERROR_INVALID_DATA,
                    "no model of schema version " + std::to_string(kSchemaVersion));
    // foreign_keys is a per-connection setting, so every open turns it on; it drives the ON DELETE
    // CASCADE of reg_values and dev_interfaces.
    if (!Exec(db, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"))
        return Fail(db, ERROR_DATABASE_FAILURE, sqlite3_errmsg(db));
    // A successful open clears the earlier failure, so LastOpenFailure then reports ERROR_SUCCESS.
    LastFailure() = {};
    return db;
}

// Empty means no override; only ScopedRoot sets it.
std::filesystem::path& RootOverride() {
    static std::filesystem::path path;
    return path;
}

}  // namespace

// The current override is saved so that nested ScopedRoots restore in reverse order. The new root
// is made absolute against the working directory at construction.
ScopedRoot::ScopedRoot(const fs::path& root) : previous_(RootOverride()) {
    RootOverride() = fs::absolute(root).lexically_normal();
}

ScopedRoot::~ScopedRoot() {
    RootOverride() = previous_;
}

// Example: with the variable unset and the process in /work, the root is /work/.wardline/machine.
// If making it absolute fails, the relative path is returned as it is.
fs::path Root() {
    if (!RootOverride().empty()) return RootOverride();
    const char* env = std::getenv(kMachineEnv);
    fs::path root = (env && *env) ? fs::path(env) : fs::path(".wardline/machine");
    std::error_code ec;
    fs::path absolute = fs::absolute(root, ec);
    return ec ? root : absolute.lexically_normal();
}

fs::path DatabasePath() {
    return Root() / "machine.db";
}
fs::path DriveC() {
    return Root() / "drive_c";
}
fs::path DosDevices() {
    return Root() / "dosdevices";
}
fs::path Subfolder(const char* name) {
    return Root() / name;
}

// Opens the connection if needed and does nothing with it, so any open failure (no file, wrong
// schema, damage) reads as no model, with the reason left in LastOpenFailure.
bool Exists() {
    return WithDb(false, [](sqlite3*) { return ERROR_SUCCESS; }) == ERROR_SUCCESS;
}

OpenFailure LastOpenFailure() {
    std::lock_guard guard(TheConnection().lock);
    return LastFailure();
}

WinError WithDb(bool write, const std::function<WinError(sqlite3*)>& work) {
    Connection& c = TheConnection();
    std::lock_guard guard(c.lock);
    // Only the outermost call on the lock-holding thread may reopen. When nothing is open, or
    // DatabasePath() now names another file because Root() changed, the old handle is closed and
    // the new file opened.
    if (c.depth == 0) {
        const fs::path path = DatabasePath();
        if (!c.db || c.path != path) {
            sqlite3_close(c.db);
            c.db = OpenExisting(path);
            c.path = c.db ? path : fs::path();
        }
    }
    if (!c.db) return ERROR_BAD_ENVIRONMENT;
    // A nested call joins the outer call's work: its write flag is ignored and nothing is begun,
    // committed or rolled back here. Only the result the outer work returns decides.
    if (c.depth > 0) {
        ++c.depth;
        WinError result = work(c.db);
        --c.depth;
        return result;
    }
    // BEGIN IMMEDIATE takes the write lock up front, waiting through the busy timeout. If it still
    // fails, work is never run.
    if (write && !Exec(c.db, "BEGIN IMMEDIATE")) return ERROR_BUSY;
    // Raised around work so that a WithDb called from inside it sees depth > 0 and neither reopens
    // nor begins again.
    ++c.depth;
    WinError result = work(c.db);
    --c.depth;
    if (write) {
        if (result == ERROR_SUCCESS) {
            // A failed COMMIT is rolled back and reported as ERROR_DATABASE_FAILURE, so a caller
            // never sees success for changes that were not saved.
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

// The next WithDb opens the database again from DatabasePath(). Taking the lock keeps this from
// closing the handle while another thread is inside WithDb.
void CloseDb() {
    Connection& c = TheConnection();
    std::lock_guard guard(c.lock);
    sqlite3_close(c.db);
    c.db = nullptr;
    c.path.clear();
}

namespace {

// Creates the model's tables in a fresh database.
WinError CreateSchema(sqlite3* db) {
    // Runs as one sqlite3_exec, statement by statement. journal_mode=WAL is recorded in the file
    // itself and so holds for later connections too. IF NOT EXISTS and INSERT OR IGNORE make a
    // rerun on the same file harmless; the root dev node always gets handle 1.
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
-- DACLs of files, folders and volumes (file_security.h); no row: everyone has full access.
CREATE TABLE IF NOT EXISTS file_security(
    path_folded TEXT PRIMARY KEY,  -- canonical Windows path, case folded; a volume root by name
    dacl BLOB NOT NULL);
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
-- The device tree. Handles are never reused, so a handle kept past an unplug fails instead of
-- naming another device. Lists (ids, filters) are stored one entry per line.
CREATE TABLE IF NOT EXISTS dev_nodes(
    handle INTEGER PRIMARY KEY AUTOINCREMENT,
    instance_id TEXT NOT NULL UNIQUE COLLATE NOCASE,
    parent INTEGER REFERENCES dev_nodes(handle),  -- NULL for HTREE\ROOT\0 only
    class_guid TEXT NOT NULL DEFAULT '',
    class_name TEXT NOT NULL DEFAULT '',
    service TEXT NOT NULL DEFAULT '',
    hardware_ids TEXT NOT NULL DEFAULT '',
    compatible_ids TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    friendly_name TEXT NOT NULL DEFAULT '',
    manufacturer TEXT NOT NULL DEFAULT '',
    location TEXT NOT NULL DEFAULT '',
    pdo_name TEXT NOT NULL DEFAULT '',
    upper_filters TEXT NOT NULL DEFAULT '',
    lower_filters TEXT NOT NULL DEFAULT '',
    capabilities INTEGER NOT NULL DEFAULT 0,
    problem INTEGER NOT NULL DEFAULT 0,
    disabled INTEGER NOT NULL DEFAULT 0,
    needs_restart INTEGER NOT NULL DEFAULT 0,
    plugged INTEGER NOT NULL DEFAULT 0,  -- top node of a device the simulator plugged
    storage_kind INTEGER NOT NULL DEFAULT 0,  -- 0 none, 1 disk, 2 CD-ROM, 3 floppy
    storage_number INTEGER NOT NULL DEFAULT -1,
    storage_vendor TEXT NOT NULL DEFAULT '',
    storage_product TEXT NOT NULL DEFAULT '',
    storage_revision TEXT NOT NULL DEFAULT '',
    storage_serial TEXT NOT NULL DEFAULT '',
    storage_bus_type INTEGER NOT NULL DEFAULT 0,
    storage_removable INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS dev_nodes_parent ON dev_nodes(parent);
CREATE UNIQUE INDEX IF NOT EXISTS dev_nodes_storage
    ON dev_nodes(storage_kind, storage_number) WHERE storage_kind <> 0;
CREATE TABLE IF NOT EXISTS dev_interfaces(
    symbolic_link TEXT PRIMARY KEY COLLATE NOCASE,
    class_guid TEXT NOT NULL COLLATE NOCASE,
    node INTEGER NOT NULL REFERENCES dev_nodes(handle) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS dev_interfaces_node ON dev_interfaces(node);
CREATE TABLE IF NOT EXISTS volumes(
    name TEXT PRIMARY KEY COLLATE NOCASE,  -- \\?\Volume{GUID}\
    storage_node INTEGER NOT NULL REFERENCES dev_nodes(handle),
    volume_node INTEGER NOT NULL REFERENCES dev_nodes(handle),
    partition_number INTEGER NOT NULL,
    partition_offset INTEGER NOT NULL,
    size INTEGER NOT NULL,
    drive_type INTEGER NOT NULL,
    letter TEXT UNIQUE COLLATE NOCASE,  -- 'E', or NULL when the volume has none
    dos_device TEXT NOT NULL UNIQUE COLLATE NOCASE,
    file_system TEXT NOT NULL DEFAULT '',  -- empty: no medium in the drive
    label TEXT NOT NULL DEFAULT '',
    serial_number INTEGER NOT NULL DEFAULT 0,
    backing TEXT NOT NULL DEFAULT '',  -- folder relative to the model root
    system INTEGER NOT NULL DEFAULT 0);
INSERT OR IGNORE INTO dev_nodes(handle, instance_id, parent, capabilities)
    VALUES(1, 'HTREE\ROOT\0', NULL, 0);
)SQL";
    if (!Exec(db, kSchema)) return ERROR_DATABASE_FAILURE;
    // Written last, so a file whose schema script stopped partway has no schema version and
    // OpenExisting refuses it.
    std::string sql = "INSERT OR REPLACE INTO meta(key, value) VALUES('schema', " +
                      std::to_string(kSchemaVersion) + ")";
    return Exec(db, sql.c_str()) ? ERROR_SUCCESS : ERROR_DATABASE_FAILURE;
}

}  // namespace

// Ownership is restricted before SQLite creates the file. sqlite3_open_v2 can hand back a handle
// even on failure, so the handle is closed either way. The shared connection is not touched; later
// use goes through WithDb.
WinError CreateDatabase(const fs::path& file) {
    // Administrators only, whatever the umask of whoever lays the model out.
    if (const WinError e = sqlite_file::KeepToOwner(file, true)) return e;
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const WinError error = rc == SQLITE_OK ? CreateSchema(db) : ERROR_DATABASE_FAILURE;
    sqlite3_close(db);
    return error;
}

}  // namespace plat::model
