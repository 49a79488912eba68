// The model's file security table, row by row: the DACLs kept for files, folders and volumes
// (file_security.h); a path without a row grants everyone full access. A row is found by its key,
// the canonical Windows path case folded ("c:\dir\file") or, for a volume root, the volume's
// name case folded (UTF-8). Every function works on a connection the caller holds through
// model::WithDb, so that a volume's DACL and a file's are read in one transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/security.h"
#include "platform/win_types.h"

struct sqlite3;

namespace plat::model {

// The name of the volume that holds drive letter `letter` ('E'); false when none holds it.
bool ReadVolumeNameByLetter(sqlite3* db, char letter, std::string& name);

// The DACL kept for `key`, empty when there is none; ERROR_INVALID_DATA when it cannot be read.
WinError ReadFileDacl(sqlite3* db, std::string_view key, std::optional<security::Acl>& dacl);
// Keeps `dacl` for `key`, replacing the one it had.
WinError WriteFileDacl(sqlite3* db, std::string_view key, const security::Acl& dacl);
// Drops the DACLs of `key` and of every path below it.
WinError DeleteFileDacls(sqlite3* db, std::string_view key);
// Moves the DACLs of `fromKey` and of the paths below it to `toKey`, after dropping those that
// `toKey` and the paths below it had: what a rename of the file or folder does.
WinError MoveFileDacls(sqlite3* db, std::string_view fromKey, std::string_view toKey);

}  // namespace plat::model
