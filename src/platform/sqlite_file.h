// The files of the SQLite databases kept on this machine (the model's and the service's): kept
// to their owner whatever the umask, checked for damage when opened, and moved aside when
// damaged so that a new database can take the name.
#pragma once

#include <filesystem>
#include <string>

#include "platform/win_types.h"

struct sqlite3;

namespace plat {

// What Windows reports for a file whose content cannot be read as what it should be.
inline constexpr WinError ERROR_FILE_CORRUPT = 1392;

}  // namespace plat

namespace plat::sqlite_file {

// Gives `file` the mode read-write for its owner alone, creating it empty when `create` is set
// and it is missing (an empty file is an empty database to SQLite). SQLite gives a database's
// journal, WAL and shared-memory files the database's own mode, so they follow it.
// ERROR_FILE_NOT_FOUND when it is missing and not to be created; ERROR_ACCESS_DENIED when this
// account may not open it.
WinError KeepToOwner(const std::filesystem::path& file, bool create);

// What a look through an open database found.
struct Check {
    int code = 0;  // SQLITE_OK, or the SQLite result that showed the damage or ended the look
    bool damaged = false;  // the file itself is damaged: not a database, or corrupt pages
    std::string what;      // SQLite's words for it; empty when sound

    bool sound() const { return code == 0; }
};

// Reads the header and the schema, then runs SQLite's quick check over every page. A result
// that says nothing about the file (busy, out of memory, an I/O error) is not taken for damage.
Check Examine(sqlite3* db);

// Renames `file` to "<file>.damaged-YYYYMMDD-HHMMSS" (UTC; "-2", "-3" ... when the name is
// taken), and its -wal and -journal files beside it to the same name, so that neither a new
// database nor SQLite's recovery ever reads what belonged to the damaged one; its -shm file,
// an index of the WAL, is removed.
WinError MoveAside(const std::filesystem::path& file, std::filesystem::path& aside);

}  // namespace plat::sqlite_file
