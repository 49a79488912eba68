// Why this process could not open the model's database, for a message that names the cause.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace plat::model {

// ERROR_FILE_NOT_FOUND (no database: no model), ERROR_ACCESS_DENIED (the database is for
// administrators), ERROR_FILE_CORRUPT (damaged; `what` has SQLite's words), ERROR_INVALID_DATA
// (a sound SQLite file that is not a model of this version); ERROR_SUCCESS when the last open
// worked.
struct OpenFailure {
    WinError error = ERROR_SUCCESS;
    std::string what;
};

// The reason of the last failed open in this process.
OpenFailure LastOpenFailure();

}  // namespace plat::model
