// The workstation model: one folder that holds a simulated Windows workstation. Every process
// finds it through $WARDLINE_MACHINE (default ./.wardline/machine); its shared state lives in
// machine.db and is reached only through transactions, never through caches.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/win_types.h"

struct sqlite3;

namespace plat::model {

inline constexpr const char* kMachineEnv = "WARDLINE_MACHINE";

// Absolute path of the model folder named by the environment.
std::filesystem::path Root();

// Points Root() of this process at another folder for the life of the object, whatever the
// environment says; used while a model is built beside its final place.
class ScopedRoot {
public:
    explicit ScopedRoot(const std::filesystem::path& root);
    ~ScopedRoot();
    ScopedRoot(const ScopedRoot&) = delete;
    ScopedRoot& operator=(const ScopedRoot&) = delete;

private:
    std::filesystem::path previous_;
};

// Well-known places inside the model.
std::filesystem::path DatabasePath();
std::filesystem::path DriveC();
std::filesystem::path DosDevices();
std::filesystem::path Subfolder(const char* name);  // "pipe", "events", "scm", "notify", ...

// True when Root() holds an initialised model (its database carries the schema version).
bool Exists();

// Runs `work` on the model database with the process's connection locked. In a write
// transaction (BEGIN IMMEDIATE, so writers of other processes wait rather than fail) when
// `write` is true; a non-zero result rolls it back. Fails with ERROR_BAD_ENVIRONMENT when the
// model does not exist or its database cannot be opened.
WinError WithDb(bool write, const std::function<WinError(sqlite3*)>& work);

// Closes this process's connection (tests that switch models, and init before it renames).
void CloseDb();

// Creates the database file `file` with the model's tables. Used by machine init only, which
// builds a model beside its final place.
WinError CreateDatabase(const std::filesystem::path& file);

}  // namespace plat::model
