// The one owner of the service database connection (Brisvault.db): statements, nested
// transactions and borrowed access, all under one recursive lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/sync.h"

struct sqlite3;

class CTable;
class Logger;

class CSQLManager {
public:
    // The process's database, opened on first use.
    static CSQLManager& Instance();

    // Opens <local application data>\Kestrova\QOR\Brisvault.db; tests make their own.
    CSQLManager();
    // The same, logging to `logger` instead of the process's log (tests read the lines).
    explicit CSQLManager(Logger& logger);
    ~CSQLManager();
    CSQLManager(const CSQLManager&) = delete;
    CSQLManager& operator=(const CSQLManager&) = delete;

    bool IsOpen() const { return connection_ != nullptr; }
    const std::u16string& path() const { return path_; }
    // The SQLite result that showed the file damaged when it was opened (SQLITE_CORRUPT or
    // SQLITE_NOTADB), once that file was moved aside and a new one opened in its place;
    // 0 otherwise.
    int ReplacedDamage() const { return replacedDamage_; }

    bool beginTransaction();
    bool commitTransaction();
    // Commits the outermost transaction and begins the next one at once, so that what is
    // written so far becomes durable while the caller's batch goes on. Does nothing (false)
    // unless exactly one transaction is open: a nested one belongs to someone mid-change.
    bool restartTransaction();

    // Runs one or more statements, retrying a busy database 700 ms apart; false only when the
    // database is not open or stayed busy through every attempt.
    bool ExecQuery(std::string_view statement, int attempts = 3);

    using RowCallback = int (*)(void* context, int columns, char** texts, char** names);
    bool ExecWithCallback(std::string_view statement, RowCallback callback, void* context);

    // The stored CREATE statement of a table, or empty.
    std::string GetTableSql(std::string_view table);

    // Brings one table to its defined form.
    void CreateOrUpgradeTable(const CTable& table);

    // The connection, held under the manager's lock for the life of the object. Statements
    // prepared on it must be finalized before it goes.
    class Locked {
    public:
        explicit Locked(CSQLManager& manager) : guard_(manager.lock_), db_(manager.connection_) {}
        sqlite3* db() const { return db_; }

    private:
        std::unique_lock<plat::sync::CriticalSection> guard_;
        sqlite3* db_;
    };
    Locked LockedConnection() { return Locked(*this); }

private:
    explicit CSQLManager(Logger* logger);
    Logger& log() const;
    // Opens the file at `hostPath`, made for its owner alone whatever the umask.
    int OpenFile(const std::string& hostPath);
    // A damaged file is moved aside and a new one opened in its place: the service keeps its
    // rights and log rows going, and the old file stays for whoever wants to look at it.
    void ReplaceIfDamaged(const std::string& hostPath);
    void ConfigureConnection();

    Logger* logger_ = nullptr;  // null: the process's log
    plat::sync::CriticalSection lock_;
    sqlite3* connection_ = nullptr;
    std::u16string path_;
    int pendingTransactions_ = 0;
    int replacedDamage_ = 0;
};
