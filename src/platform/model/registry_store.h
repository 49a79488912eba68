// The model's registry tables, row by row: keys and their typed values, read and written by the
// registry functions. A key is found by its full path case folded (UTF-8,
// "hkey_local_machine\software\x") and keeps the spelling it was created with. Every function
// works on a connection the caller holds through model::WithDb, so that a check and a change
// make one transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

struct sqlite3;

namespace plat::model {

struct RegValueRow {
    std::string name;  // the spelling of the value's first writer
    DWORD type = 0;    // REG_*
    std::vector<std::uint8_t> data;
};

// False when there is no such key (or it cannot be read).
bool RegKeyExists(sqlite3* db, std::string_view keyFolded);
// The stored spelling of an existing key; empty when there is none.
std::string ReadRegKeyPath(sqlite3* db, std::string_view keyFolded);
// Adds the key unless one with its folded path exists, which keeps its spelling; `added` tells
// which. Ancestors are keys of their own, added by the caller.
WinError InsertRegKey(sqlite3* db, std::string_view keyFolded, std::string_view path, bool& added);
// Deletes the key and every key below it; their values go with them.
WinError DeleteRegKeyTree(sqlite3* db, std::string_view keyFolded);
// Stored spellings of every key below the key, at any depth, in folded order. A read that fails
// ends the list.
std::vector<std::string> ReadRegKeysBelow(sqlite3* db, std::string_view keyFolded);

// False when the key has no such value (or it cannot be read).
bool ReadRegValue(sqlite3* db, std::string_view keyFolded, std::string_view nameFolded,
                  RegValueRow& row);
// The key's values in the order they were first written. A read that fails ends the list.
std::vector<RegValueRow> ReadRegValues(sqlite3* db, std::string_view keyFolded);
// Adds the value, or replaces the type and data of the one with its folded name: a value keeps
// the spelling of its first writer, as on Windows.
WinError PutRegValue(sqlite3* db, std::string_view keyFolded, std::string_view nameFolded,
                     std::string_view name, DWORD type, const void* data, std::size_t size);
// Deletes the value; `deleted` is false when the key had no value of that name.
WinError DeleteRegValue(sqlite3* db, std::string_view keyFolded, std::string_view nameFolded,
                        bool& deleted);

}  // namespace plat::model
