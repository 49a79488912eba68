#include "kavservicedll/storage/SQLManager.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "database_test_support.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/storage/Tables.h"
#include "support/command.h"

// Passed to posix_spawn so the shell gets the test's environment.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace dbtest;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

using SqlManagerTest = DatabaseTest;

// Another process that holds the database's write lock: Debian's sqlite3 shell inside
// BEGIN EXCLUSIVE, until Release() commits or the object goes.
class OtherProcessLock {
public:
    // On any early failure pid_ or input_ stays -1, and started() then reports false.
    explicit OtherProcessLock(const stdfs::path& database) {
        int input[2];
        // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on descriptor 0
        // survives exec, so the shell sees end of input once input_ is closed.
        if (pipe2(input, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string program = "/usr/bin/sqlite3";
        const std::string path = database.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()),
                        nullptr};
        // -1 makes started() false and stops the destructor from waiting on a process that never
        // ran.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent only writes, so it drops its copy of the read end.
        close(input[0]);
        input_ = input[1];
        // The shell takes the lock whenever it reads this, so callers poll WriteLockedElsewhere
        // instead of assuming the lock is held on return.
        Send("BEGIN EXCLUSIVE;\n");
    }
    // Input is closed before waitpid; otherwise the shell would keep waiting for commands and
    // waitpid would block.
    ~OtherProcessLock() {
        Release();
        if (input_ >= 0) close(input_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    OtherProcessLock(const OtherProcessLock&) = delete;
    OtherProcessLock& operator=(const OtherProcessLock&) = delete;

    bool started() const { return pid_ > 0 && input_ >= 0; }

    // Sends COMMIT at most once, whether called by a test or by the destructor.
    void Release() {
        if (!released_) Send("COMMIT;\n");
        released_ = true;
    }

private:
    void Send(std::string_view text) {
        // The write result is discarded; a failed send shows up only as a lock that never appears
        // or never goes.
        if (input_ >= 0) (void)!write(input_, text.data(), text.size());
    }

    pid_t pid_ = -1;
    int input_ = -1;
    bool released_ = false;
};

// Whether some other connection holds the write lock of the database at `path`.
bool WriteLockedElsewhere(const stdfs::path& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_BUSY;
}

// Runs the process in another current folder while it lives.
class CurrentFolder {
public:
    // The previous folder is read before switching, so the destructor can go back to it.
    explicit CurrentFolder(const stdfs::path& folder) : previous_(stdfs::current_path()) {
        stdfs::current_path(folder);
    }
    ~CurrentFolder() { stdfs::current_path(previous_); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    stdfs::path previous_;
};

// The calling thread without the capabilities that let root ignore file permissions, so that
// a read-only folder is read-only for it too. Capabilities are per thread on Linux.
class WithoutPermissionOverride {
public:
    // If the capabilities cannot be read, nothing changes and the destructor restores nothing.
    WithoutPermissionOverride() {
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Only the effective set is reduced, in the first data word, which holds capabilities 0 to
        // 31; the permitted set is kept, so the saved set can be put back.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutPermissionOverride() {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
    // Version 3 uses two data words; pid 0 means the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// The db_path setting the manager wrote, or whatever a failed GetString leaves in text.
std::u16string StoredDatabasePath() {
    std::u16string text;
    ApplicationSettings::Instance().GetString(u"db_path", text);
    return text;
}

// Starts with no folder for the database, so the constructor must create the folders, open the
// file, store db_path and log exactly one DEBUG line.
TEST_F(SqlManagerTest, OpensBrisvaultUnderLocalAppDataCreatingItsFoldersAndStoresThePath) {
    ASSERT_FALSE(stdfs::exists(Host(kLocalAppData) / "Kestrova"));

    CSQLManager manager(*logger);

    EXPECT_TRUE(manager.IsOpen());
    EXPECT_EQ(manager.path(), kDatabasePath);
    EXPECT_TRUE(stdfs::is_regular_file(Host(kDatabasePath)));
    EXPECT_EQ(StoredDatabasePath(), kDatabasePath);
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, "DEBUG");
    EXPECT_EQ(log[0].message,
              "Opened database: C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\"
              "Kestrova\\QOR\\Brisvault.db");
    EXPECT_EQ(log[0].function, "CSQLManager::CSQLManager");
}

// The 50 ms busy timeout keeps the connection's own waiting short next to ExecQuery's 700 ms retry
// wait.
TEST_F(SqlManagerTest, TheConnectionUsesWalNormalSyncAndAShortBusyTimeout) {
    CSQLManager manager(*logger);
    EXPECT_EQ(Query(manager, "PRAGMA journal_mode"), Rows{{"wal"}});
    EXPECT_EQ(Query(manager, "PRAGMA synchronous"), Rows{{"1"}});
    EXPECT_EQ(Query(manager, "PRAGMA busy_timeout"), Rows{{"50"}});
}

// The first manager is destroyed before the second opens the same file.
TEST_F(SqlManagerTest, AnExistingDatabaseIsOpenedAgainWithItsContent) {
    {
        CSQLManager manager(*logger);
        ASSERT_TRUE(
            manager.ExecQuery("CREATE TABLE kept (v TEXT); INSERT INTO kept VALUES ('x');"));
    }
    CSQLManager manager(*logger);
    EXPECT_EQ(Query(manager, "SELECT v FROM kept"), Rows{{"x"}});
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
}

// Expects the manager, unable to create its folders, to open the bare file name in the current
// folder, log error 5 and store the bare name as db_path.
TEST_F(SqlManagerTest, AnUnwritableAppDataFolderFallsBackToTheBareNameInTheCurrentFolder) {
    const stdfs::path local = Host(kLocalAppData);
    ASSERT_TRUE(stdfs::is_directory(local));
    ASSERT_FALSE(stdfs::exists(local / "Kestrova"));
    const stdfs::path current = machine.root().parent_path() / "current";
    stdfs::create_directories(current);
    // Saved so the folder's mode can be restored before any expectation runs.
    const auto permissions = stdfs::status(local).permissions();

    std::unique_ptr<CSQLManager> manager;
    {
        CurrentFolder inCurrent(current);
        // Read and search for everyone, no write.
        stdfs::permissions(local, stdfs::perms::owner_read | stdfs::perms::owner_exec |
                                      stdfs::perms::group_read | stdfs::perms::group_exec |
                                      stdfs::perms::others_read | stdfs::perms::others_exec);
        bool readOnly = false;
        {
            // Without this, a root process could still write the folder; the probe directory
            // checks that the folder really is read-only for this thread, and the manager is built
            // under the same rights.
            WithoutPermissionOverride asAnyUser;
            std::error_code error;
            readOnly = !stdfs::create_directory(local / "probe", error);
            if (readOnly) manager = std::make_unique<CSQLManager>(*logger);
        }
        // Cleanup runs before the skip, so a skipped run also leaves the folder writable.
        stdfs::remove(local / "probe");
        stdfs::permissions(local, permissions);
        if (!readOnly) GTEST_SKIP() << "this process can write into a read-only folder";
    }

    EXPECT_FALSE(stdfs::exists(local / "Kestrova"));
    // The file was opened relative to the folder current at construction, so it stays in current
    // after the folder is switched back.
    EXPECT_TRUE(manager->IsOpen());
    EXPECT_EQ(manager->path(), u"Brisvault.db");
    EXPECT_EQ(StoredDatabasePath(), u"Brisvault.db");
    EXPECT_TRUE(stdfs::is_regular_file(current / "Brisvault.db"));
    EXPECT_THAT(Messages("ERROR"), ElementsAre("Could not create the database path, win error: 5"));
    EXPECT_THAT(Messages("DEBUG"), ElementsAre("Opened database: Brisvault.db"));

    // It is a working database, in the current folder of the start.
    EXPECT_TRUE(manager->ExecQuery("CREATE TABLE probe (v INTEGER);"));
    EXPECT_EQ(manager->GetTableSql("probe"), "CREATE TABLE probe (v INTEGER)");
}

// Once open fails with SQLITE_CANTOPEN, every later operation fails or gives an empty result and
// logs nothing.
TEST_F(SqlManagerTest, AFailedOpenLeavesAClosedManagerThatFailsEveryOperation) {
    stdfs::create_directories(Host(kDatabasePath));  // a folder where the file should be

    CSQLManager manager(*logger);

    EXPECT_FALSE(manager.IsOpen());
    EXPECT_EQ(manager.path(), kDatabasePath);
    EXPECT_THAT(Messages("ERROR"),
                ElementsAre("Failed to open database: C:\\Windows\\System32\\config\\"
                            "systemprofile\\AppData\\Local\\Kestrova\\QOR\\Brisvault.db, rc: " +
                            std::to_string(SQLITE_CANTOPEN)));
    // Line count after the open error, to show the calls below add no log lines.
    const size_t lines = Log().size();

    EXPECT_FALSE(manager.ExecQuery("CREATE TABLE t (v INTEGER);"));
    EXPECT_FALSE(manager.ExecWithCallback("SELECT 1", nullptr, nullptr));
    EXPECT_FALSE(manager.beginTransaction());
    EXPECT_FALSE(manager.commitTransaction());
    EXPECT_EQ(manager.GetTableSql("sqlite_master"), "");
    manager.CreateOrUpgradeTable(CThrustedTable());
    EXPECT_EQ(manager.LockedConnection().db(), nullptr);
    EXPECT_EQ(Log().size(), lines);  // nothing more is logged
}

// Only the outermost begin runs BEGIN and only the last commit runs COMMIT; the inner commit warns
// that 1 other transaction is pending.
TEST_F(SqlManagerTest, NestedTransactionsRunOneBeginAndOneCommitAndWarnOnce) {
    CSQLManager manager(*logger);
    ASSERT_TRUE(manager.ExecQuery("CREATE TABLE t (v INTEGER);"));
    StatementTrace trace(manager);

    EXPECT_TRUE(manager.beginTransaction());
    EXPECT_TRUE(manager.beginTransaction());
    EXPECT_TRUE(manager.ExecQuery("INSERT INTO t VALUES (1);"));
    EXPECT_TRUE(manager.commitTransaction());
    EXPECT_TRUE(manager.commitTransaction());

    EXPECT_THAT(trace.statements(), ElementsAre("BEGIN", "INSERT INTO t VALUES (1);", "COMMIT"));
    EXPECT_THAT(Messages("WARN"),
                ElementsAre("commiting transaction when there are 1 other pending transactions"));
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
    EXPECT_EQ(Query(manager, "SELECT v FROM t"), Rows{{"1"}});
}

// With no begin the pending count drops to -1 in the warning, and COMMIT still runs, fails and is
// logged as an error.
TEST_F(SqlManagerTest, CommitWithoutBeginWarnsWithMinusOneAndStillRunsCommit) {
    CSQLManager manager(*logger);
    StatementTrace trace(manager);

    EXPECT_FALSE(manager.commitTransaction());

    EXPECT_THAT(trace.statements(), ElementsAre("COMMIT"));
    EXPECT_THAT(Messages("WARN"),
                ElementsAre("commiting transaction when there are -1 other pending transactions"));
    EXPECT_THAT(Messages("ERROR"), ElementsAre("Query: COMMIT failed with: 1"));
}

// The row written inside the open transaction is there after reopening, so destruction commits
// rather than rolls back.
TEST_F(SqlManagerTest, DestructionCommitsAnOpenTransaction) {
    {
        CSQLManager manager(*logger);
        ASSERT_TRUE(manager.ExecQuery("CREATE TABLE t (v INTEGER);"));
        ASSERT_TRUE(manager.beginTransaction());
        ASSERT_TRUE(manager.ExecQuery("INSERT INTO t VALUES (7);"));
    }
    CSQLManager manager(*logger);
    EXPECT_EQ(Query(manager, "SELECT v FROM t"), Rows{{"7"}});
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
}

// Only a busy database is retried: a syntax error is logged once, reported as done, and returns
// well before one 700 ms wait.
TEST_F(SqlManagerTest, ASyntaxErrorIsLoggedOnceAndReportedAsDone) {
    CSQLManager manager(*logger);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager.ExecQuery("SELEC 1", 3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);  // no retry sleep
    EXPECT_THAT(Messages("ERROR"), ElementsAre("Error: 1 executing query: SELEC 1"));
}

TEST_F(SqlManagerTest, ExecQueryRunsEveryStatementOfItsText) {
    CSQLManager manager(*logger);
    EXPECT_TRUE(
        manager.ExecQuery("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);"
                          "INSERT INTO t VALUES (2);"));
    EXPECT_EQ(Query(manager, "SELECT v FROM t ORDER BY v"), (Rows{{"1"}, {"2"}}));
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
}

// Each row arrives with column names, and a NULL value as a null text pointer; unlike ExecQuery,
// failures here return false without logging.
TEST_F(SqlManagerTest, ExecWithCallbackDeliversRowsWithColumnNamesAndDoesNotRetry) {
    CSQLManager manager(*logger);
    ASSERT_TRUE(
        manager.ExecQuery("CREATE TABLE t (a TEXT, b INTEGER); INSERT INTO t VALUES "
                          "('x', 1); INSERT INTO t VALUES (NULL, 2);"));
    struct Seen {
        std::vector<std::string> rows;
    } seen;
    const bool ok = manager.ExecWithCallback(
        "SELECT a, b FROM t ORDER BY b",
        [](void* context, int columns, char** texts, char** names) {
            std::string row;
            for (int i = 0; i < columns; ++i)
                row += std::string(names[i]) + "=" + (texts[i] ? texts[i] : "NULL") + ";";
            static_cast<Seen*>(context)->rows.push_back(row);
            return 0;
        },
        &seen);
    EXPECT_TRUE(ok);
    EXPECT_THAT(seen.rows, ElementsAre("a=x;b=1;", "a=NULL;b=2;"));

    // A callback that stops the query, and a failing statement: false, nothing logged.
    EXPECT_FALSE(manager.ExecWithCallback(
        "SELECT a FROM t", [](void*, int, char**, char**) { return 1; }, nullptr));
    EXPECT_FALSE(manager.ExecWithCallback("SELEC 1", nullptr, nullptr));
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
}

TEST_F(SqlManagerTest, GetTableSqlGivesTheStoredStatementOrNothing) {
    CSQLManager manager(*logger);
    // SQLite keeps the text from the table's name to the closing parenthesis.
    ASSERT_TRUE(manager.ExecQuery("create   table t  (v INTEGER) ;"));
    // The stored text is upper-cased up to the table name, keeps the spaces before the parenthesis
    // and drops the trailing " ;".
    EXPECT_EQ(manager.GetTableSql("t"), "CREATE TABLE t  (v INTEGER)");
    EXPECT_EQ(manager.GetTableSql("missing"), "");
}

// With 3 tries every try meets the held lock: three busy errors, each followed by a 700 ms wait,
// so at least 3 × 700 = 2100 ms pass and ExecQuery returns false.
TEST_F(SqlManagerTest, ABusyDatabaseIsTriedEvery700MsAndGivesFalseWhileStillLocked) {
    CSQLManager manager(*logger);
    ASSERT_TRUE(manager.ExecQuery("CREATE TABLE t (v INTEGER);"));
    const stdfs::path database = Host(kDatabasePath);
    OtherProcessLock other(database);
    ASSERT_TRUE(other.started());
    // Timing must not start before the other process really holds the lock.
    ASSERT_TRUE(WaitUntil([&] { return WriteLockedElsewhere(database); }, 10s));

    constexpr char kInsert[] = "INSERT INTO t VALUES (1);";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager.ExecQuery(kInsert, 3));
    const auto elapsed = std::chrono::steady_clock::now() - start;

    const std::string busy = std::string("Error: 5 executing query: ") + kInsert;
    std::vector<LogEntry> errors;
    for (const LogEntry& entry : Log())
        if (entry.level == "ERROR") errors.push_back(entry);
    ASSERT_EQ(errors.size(), 3u);
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i].message, busy);
        EXPECT_EQ(errors[i].function, "CSQLManager::ExecQuery");
        if (i == 0) continue;
        // Log times of consecutive tries; the gap is the 700 ms wait plus the short busy timeout.
        const long gap = errors[i].timeMs - errors[i - 1].timeMs;
        EXPECT_GE(gap, 700) << "try " << i;
        // The connection's own busy wait is short: it does not stretch the 700 ms rhythm.
        EXPECT_LT(gap, 2000) << "try " << i;
    }
    EXPECT_GE(elapsed, 2100ms);  // a 700 ms wait after each busy try

    // With WAL a reader is not blocked by the other process's write lock.
    EXPECT_EQ(manager.GetTableSql("t"), "CREATE TABLE t (v INTEGER)");
    // A count of 0 after the release shows the failed insert left no row.
    other.Release();
    EXPECT_TRUE(WaitUntil([&] { return !WriteLockedElsewhere(database); }, 10s));
    EXPECT_EQ(Query(manager, "SELECT COUNT(*) FROM t"), Rows{{"0"}});
}

// With 10 tries the insert succeeds once the other process commits after the first busy error, so
// at least one 700 ms wait passes and fewer than 10 errors are logged.
TEST_F(SqlManagerTest, ABusyDatabaseReleasedByTheOtherProcessLetsTheRetrySucceed) {
    CSQLManager manager(*logger);
    ASSERT_TRUE(manager.ExecQuery("CREATE TABLE t (v INTEGER);"));
    const stdfs::path database = Host(kDatabasePath);
    OtherProcessLock other(database);
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(WaitUntil([&] { return WriteLockedElsewhere(database); }, 10s));

    // The other process commits once the first busy try has been logged.
    std::thread releaser([&] {
        // Releasing only after a logged error ensures at least one try met the lock.
        WaitUntil([&] { return !Messages("ERROR").empty(); }, 10s, 10ms);
        other.Release();
    });
    const auto start = std::chrono::steady_clock::now();
    const bool done = manager.ExecQuery("INSERT INTO t VALUES (1);", 10);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    releaser.join();

    EXPECT_TRUE(done);
    EXPECT_GE(elapsed, 700ms);
    const auto errors = Messages("ERROR");
    EXPECT_GE(errors.size(), 1u);
    EXPECT_LT(errors.size(), 10u);
    for (const std::string& error : errors)
        EXPECT_EQ(error, "Error: 5 executing query: INSERT INTO t VALUES (1);");
    EXPECT_EQ(Query(manager, "SELECT v FROM t"), Rows{{"1"}});
}

// Locked keeps the manager's lock while it lives, and db() is the manager's own connection, since
// it sees table t.
TEST_F(SqlManagerTest, TheBorrowedConnectionIsTheManagersAndHoldsItsLock) {
    CSQLManager manager(*logger);
    ASSERT_TRUE(manager.ExecQuery("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (3);"));
    std::atomic<bool> otherDone{false};
    std::thread other;
    {
        const CSQLManager::Locked locked = manager.LockedConnection();
        ASSERT_NE(locked.db(), nullptr);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(locked.db(), "SELECT v FROM t", -1, &statement, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(statement, 0), 3);
        sqlite3_finalize(statement);

        // Another thread's statement waits for the borrowed connection to be given back.
        other = std::thread([&] {
            manager.ExecQuery("INSERT INTO t VALUES (4);");
            otherDone = true;
        });
        // If the borrowed connection did not hold the lock, the other thread's insert would finish
        // within this pause.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(otherDone);
        // The same thread may take the lock again.
        EXPECT_TRUE(manager.ExecQuery("INSERT INTO t VALUES (5);"));
    }
    // The other thread's insert can run only after locked is destroyed at the end of the scope
    // above.
    other.join();
    EXPECT_TRUE(otherDone);
    // Three rows: 3 from the start, 5 from the re-entrant call and 4 from the other thread.
    EXPECT_EQ(Query(manager, "SELECT COUNT(*) FROM t"), Rows{{"3"}});
}

}  // namespace
