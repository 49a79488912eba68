#include "kavservicedll/storage/SQLManager.h"

#include <sqlite3.h>

#include <filesystem>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/storage/Table.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sqlite_file.h"
#include "platform/text.h"

namespace {

constexpr char16_t kDatabaseFileName[] = u"Brisvault.db";
constexpr char16_t kDatabaseFolders[] = u"Kestrova\\QOR\\";
constexpr plat::DWORD kBusyRetryDelayMs = 700;

// Connection settings.
//
// journal_mode=WAL: the console, the support tools and `sqlite3` read the file whose path is
// in "db_path" while the service writes it. With a rollback journal every reader would block
// the service's writers (and the reverse); with WAL readers never block the writer and the
// writer never blocks readers, so "busy" is left with one meaning: another connection holds
// the single write lock (an open write transaction, BEGIN IMMEDIATE or EXCLUSIVE), plus
// short-lived cases (WAL recovery after a crashed writer, the last connection's checkpoint on
// close). The mode is stored in the file, so every other connection uses it too.
//
// synchronous=NORMAL, only once WAL is in effect: in WAL mode it cannot corrupt the database;
// a power cut may lose the last commits, never an application crash. It spares an fsync per
// commit (one devices_log row per event). Under a rollback journal (WAL not available) the
// default FULL stays, since NORMAL there can corrupt on a power cut.
//
// busy_timeout of 50 ms: long enough to ride out the short-lived busy cases above without an
// ERROR line, short enough that a write lock held by another process comes back as busy at
// once, so that ExecQuery's own loop (retry 700 ms later, `attempts` times, logging each)
// decides. A long timeout would stretch every attempt by its length while
// the manager's lock is held (blocking every other database user of the process) and turn the
// bounded "three tries 700 ms apart" into several seconds per try.
//
// journal_size_limit of 4 MiB: after a checkpoint the WAL file is cut back to this size, so a
// burst of log rows or a prune does not leave a large WAL file behind for good.
constexpr int kBusyTimeoutMs = 50;
constexpr char kJournalModeSql[] = "PRAGMA journal_mode=WAL;";
constexpr char kSynchronousSql[] = "PRAGMA synchronous=NORMAL;";
constexpr char kJournalSizeLimitSql[] = "PRAGMA journal_size_limit=4194304;";

int KeepFirstColumn(void* context, int columns, char** texts, char**) {
    if (columns > 0 && texts[0]) *static_cast<std::string*>(context) = texts[0];
    return 0;
}

}  // namespace

CSQLManager& CSQLManager::Instance() {
    static CSQLManager manager;
    return manager;
}

CSQLManager::CSQLManager() : CSQLManager(nullptr) {}

CSQLManager::CSQLManager(Logger& logger) : CSQLManager(&logger) {}

// Opening, all under the lock.
CSQLManager::CSQLManager(Logger* logger) : logger_(logger) {
    std::lock_guard hold(lock_);

    // <local application data>\Kestrova\QOR\Brisvault.db, every missing folder along it made.
    std::u16string folder;
    plat::WinError error =
        plat::folders::GetFolderPath(plat::folders::Folder::LocalAppData, true, folder);
    if (error == plat::ERROR_SUCCESS && folder.empty()) error = plat::ERROR_PATH_NOT_FOUND;
    std::u16string path;
    if (error == plat::ERROR_SUCCESS) {
        path = folder;
        if (path.back() != u'\\') path += u'\\';
        path += kDatabaseFolders;
        path += kDatabaseFileName;
        // For each backslash after the first, the part before it.
        const size_t first = path.find(u'\\');
        for (size_t at = path.find(u'\\', first + 1); at != std::u16string::npos;
             at = path.find(u'\\', at + 1)) {
            const plat::WinError made = plat::fs::CreateDirectory(path.substr(0, at));
            if (made != plat::ERROR_SUCCESS && made != plat::ERROR_ALREADY_EXISTS) {
                error = made;
                break;
            }
        }
    }
    if (error != plat::ERROR_SUCCESS) {
        plat::SetLastError(error);
        KLOG_TO(log(), LogLevel::Error, "Could not create the database path, win error: %d",
                plat::GetLastError());
        path = kDatabaseFileName;
    }
    path_ = path;

    ApplicationSettings::Instance().PutString(setting::kDatabasePath, path_);

    // A drive path opens at its host path; the bare name opens in the current folder.
    std::string hostPath;
    int rc = SQLITE_CANTOPEN;
    if (const auto host = plat::paths::ToHost(path_)) {
        hostPath = host->string();
    } else if (path_.find(u'\\') == std::u16string::npos) {
        hostPath = plat::text::ToUtf8(path_);
    }
    if (!hostPath.empty()) rc = OpenFile(hostPath);
    if (rc != SQLITE_OK) {
        KLOG_TO(log(), LogLevel::Error, "Failed to open database: %ws, rc: %d", path_, rc);
        return;
    }
    ReplaceIfDamaged(hostPath);
    if (!connection_) return;
    ConfigureConnection();
    KLOG_TO(log(), LogLevel::Debug, "Opened database: %ws", path_);
}

int CSQLManager::OpenFile(const std::string& hostPath) {
    // The file holds the offline passwords: administrators only, never what the umask leaves.
    const plat::WinError kept = plat::sqlite_file::KeepToOwner(hostPath, true);
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(hostPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        if (db) sqlite3_close(db);
        return rc;
    }
    if (kept != plat::ERROR_SUCCESS)
        KLOG_TO(log(), LogLevel::Error,
                "Database %ws is open, but could not be kept to administrators, win error: %u",
                path_, kept);
    connection_ = db;
    return SQLITE_OK;
}

void CSQLManager::ReplaceIfDamaged(const std::string& hostPath) {
    const plat::sqlite_file::Check check = plat::sqlite_file::Examine(connection_);
    if (check.sound()) return;
    if (!check.damaged) {
        // Busy or unreadable for now: nothing says the file is bad, so it is kept.
        KLOG_TO(log(), LogLevel::Error, "Could not check database: %ws, rc: %d, %s", path_,
                check.code, check.what);
        return;
    }
    // Closing as usual would checkpoint a WAL into the damaged file and delete the WAL: both
    // are kept as they were found, for whoever looks into the damage.
    sqlite3_db_config(connection_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
    std::filesystem::path aside;
    if (const plat::WinError e = plat::sqlite_file::MoveAside(hostPath, aside)) {
        KLOG_TO(log(), LogLevel::Error,
                "Database %ws is damaged (rc: %d, %s) and could not be moved aside, win error: %u; "
                "the service runs without it",
                path_, check.code, check.what, e);
        return;
    }
    const int rc = OpenFile(hostPath);
    KLOG_TO(log(), LogLevel::Error,
            "Database %ws is damaged (rc: %d, %s); it was moved aside to %s and a new one was "
            "created, rc: %d",
            path_, check.code, check.what, aside.filename().string(), rc);
    if (rc == SQLITE_OK) replacedDamage_ = check.code;
}

Logger& CSQLManager::log() const {
    return logger_ ? *logger_ : Logger::Instance();
}

void CSQLManager::ConfigureConnection() {
    sqlite3_busy_timeout(connection_, kBusyTimeoutMs);
    std::string mode;
    const int rc = sqlite3_exec(connection_, kJournalModeSql, KeepFirstColumn, &mode, nullptr);
    if (rc == SQLITE_OK && mode == "wal") {
        sqlite3_exec(connection_, kSynchronousSql, nullptr, nullptr, nullptr);
        sqlite3_exec(connection_, kJournalSizeLimitSql, nullptr, nullptr, nullptr);
    } else {
        KLOG_TO(log(), LogLevel::Debug, "Database stays in journal mode '%s', rc: %d", mode.c_str(),
                rc);
    }
}

CSQLManager::~CSQLManager() {
    {
        std::lock_guard hold(lock_);
        if (connection_ && pendingTransactions_ > 0) commitTransaction();
    }
    if (connection_) sqlite3_close_v2(connection_);
    connection_ = nullptr;
    path_.clear();
}

bool CSQLManager::beginTransaction() {
    std::lock_guard hold(lock_);
    if (!connection_) return false;
    if (pendingTransactions_ != 0) {
        ++pendingTransactions_;
        return true;
    }
    const int rc = sqlite3_exec(connection_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) KLOG_TO(log(), LogLevel::Error, "Query: BEGIN failed with: %d", rc);
    pendingTransactions_ = 1;
    return rc == SQLITE_OK;
}

bool CSQLManager::commitTransaction() {
    std::lock_guard hold(lock_);
    if (!connection_) return false;
    const int before = pendingTransactions_--;
    if (before != 1)
        KLOG_TO(log(), LogLevel::Warn,
                "commiting transaction when there are %d other pending transactions",
                pendingTransactions_);
    if (pendingTransactions_ > 0) return true;
    const int rc = sqlite3_exec(connection_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) KLOG_TO(log(), LogLevel::Error, "Query: COMMIT failed with: %d", rc);
    return rc == SQLITE_OK;
}

bool CSQLManager::restartTransaction() {
    std::lock_guard hold(lock_);
    if (!connection_ || pendingTransactions_ != 1) return false;
    int rc = sqlite3_exec(connection_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        KLOG_TO(log(), LogLevel::Error, "Query: COMMIT failed with: %d", rc);
        return false;
    }
    rc = sqlite3_exec(connection_, "BEGIN", nullptr, nullptr, nullptr);
    // Should BEGIN fail, the batch goes on in autocommit and only its final COMMIT complains.
    if (rc != SQLITE_OK) KLOG_TO(log(), LogLevel::Error, "Query: BEGIN failed with: %d", rc);
    return rc == SQLITE_OK;
}

bool CSQLManager::ExecQuery(std::string_view statement, int attempts) {
    if (!connection_) return false;
    const std::string text(statement);
    int used = 0;
    do {
        int rc;
        {
            std::lock_guard hold(lock_);
            rc = sqlite3_exec(connection_, text.c_str(), nullptr, nullptr, nullptr);
        }
        if (rc == SQLITE_OK) return true;
        KLOG_TO(log(), LogLevel::Error, "Error: %d executing query: %hs", rc, text);
        if (rc != SQLITE_BUSY) return true;  // logged, not retried
        plat::sync::Sleep(kBusyRetryDelayMs);
    } while (++used < attempts);
    return false;
}

bool CSQLManager::ExecWithCallback(std::string_view statement, RowCallback callback,
                                   void* context) {
    if (!connection_) return false;
    const std::string text(statement);
    std::lock_guard hold(lock_);
    return sqlite3_exec(connection_, text.c_str(), callback, context, nullptr) == SQLITE_OK;
}

std::string CSQLManager::GetTableSql(std::string_view table) {
    if (!connection_) return {};
    std::string query = "SELECT sql FROM sqlite_master WHERE name='";
    query.append(table).append("';");
    std::lock_guard hold(lock_);
    char** result = nullptr;
    int rows = 0;
    int columns = 0;
    std::string sql;
    if (sqlite3_get_table(connection_, query.c_str(), &result, &rows, &columns, nullptr) ==
            SQLITE_OK &&
        rows == 1 && columns == 1 && result[1])
        sql = result[1];  // result[0] is the column's name
    sqlite3_free_table(result);
    return sql;
}

void CSQLManager::CreateOrUpgradeTable(const CTable& table) {
    std::lock_guard hold(lock_);
    if (!connection_) return;
    const std::string name = table.TableName();
    const std::string stored = GetTableSql(name);
    const std::string wanted = table.CreateSql();

    beginTransaction();
    if (!SameTableDefinition(wanted, stored)) {
        if (!stored.empty()) {
            // Another definition: rebuilt empty, without indexes or default rows.
            ExecQuery("DROP TABLE " + name + ";", 3);
            ExecQuery(wanted, 3);
        } else {
            ExecQuery(wanted, 3);
            const std::string indexes = table.IndexSql();
            if (!indexes.empty()) ExecQuery(indexes, 2);
            const std::string afterCreate = table.AfterCreateSql();
            if (!afterCreate.empty()) ExecQuery(afterCreate, 3);
        }
    }
    commitTransaction();
}
