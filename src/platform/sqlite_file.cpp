#include "platform/sqlite_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/unique_fd.h"

namespace plat::sqlite_file {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kOwnerOnly = 0600;
// SQLite's suffixes of the files that hold a database's changes. The -shm file only indexes
// the WAL, is rebuilt from it, and goes.
constexpr const char* kCompanions[] = {"-wal", "-journal"};
constexpr char kSharedMemory[] = "-shm";
// quick_check stops after this many findings; the first ones name the damage well enough.
constexpr char kQuickCheckSql[] = "PRAGMA quick_check(5);";
constexpr char kReadSchemaSql[] = "SELECT count(*) FROM sqlite_master;";

bool Damaging(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Check Failed(sqlite3* db, int code) {
    return {code, Damaging(code), sqlite3_errmsg(db)};
}

std::string UtcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

fs::path WithSuffix(const fs::path& file, const std::string& suffix) {
    fs::path named = file;
    named += suffix;
    return named;
}

}  // namespace

// No descriptor of an existing database is ever opened here: closing it would drop every
// POSIX lock this process holds on the file, SQLite connections' included, and let another
// process checkpoint and delete the WAL under them.
WinError KeepToOwner(const fs::path& file, bool create) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) return ErrorFromErrno(errno);
        // A new file: nobody holds locks on it yet.
        const UniqueFd fd(
            ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly));
        if (fd.get() < 0) return errno == EEXIST ? KeepToOwner(file, false) : ErrorFromErrno(errno);
        return ::fchmod(fd.get(), kOwnerOnly) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
    }
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (::access(file.c_str(), R_OK | W_OK) != 0) return ErrorFromErrno(errno);
    if ((st.st_mode & 07777) != kOwnerOnly && ::chmod(file.c_str(), kOwnerOnly) != 0)
        return ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

Check Examine(sqlite3* db) {
    // The header and the schema first: a file that is not a database fails here.
    if (const int rc = sqlite3_exec(db, kReadSchemaSql, nullptr, nullptr, nullptr))
        return Failed(db, rc);
    sqlite3_stmt* stmt = nullptr;
    if (const int rc = sqlite3_prepare_v2(db, kQuickCheckSql, -1, &stmt, nullptr))
        return Failed(db, rc);
    std::string findings;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        std::string finding = text ? text : "";
        if (finding == "ok") continue;
        std::replace(finding.begin(), finding.end(), '\n', ' ');
        findings += (findings.empty() ? "" : "; ") + finding;
    }
    Check check;
    if (rc != SQLITE_DONE) check = Failed(db, rc);
    sqlite3_finalize(stmt);
    // The check's own findings name the pages; they say more than the error that ended it.
    if (!findings.empty()) check = {check.code ? check.code : SQLITE_CORRUPT, true, findings};
    return check;
}

WinError MoveAside(const fs::path& file, fs::path& aside) {
    const std::string stamp = ".damaged-" + UtcStamp();
    aside = WithSuffix(file, stamp);
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n)
        aside = WithSuffix(file, stamp + "-" + std::to_string(n));
    if (::rename(file.c_str(), aside.c_str()) != 0) return ErrorFromErrno(errno);
    for (const char* suffix : kCompanions) {
        const fs::path companion = WithSuffix(file, suffix);
        if (::rename(companion.c_str(), WithSuffix(aside, suffix).c_str()) != 0 && errno != ENOENT)
            return ErrorFromErrno(errno);
    }
    if (::unlink(WithSuffix(file, kSharedMemory).c_str()) != 0 && errno != ENOENT)
        return ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

}  // namespace plat::sqlite_file
