/*
 * Builds a fresh default machine tree and swaps it in for the current one. InitDefaultMachine
 * refuses when the root exists without force, or while a service of that machine runs. Build then
 * fills a staging folder beside the root with the folder skeleton, the C: drive link, a database
 * with its schema and the default registry values. The old root is renamed aside and the staging
 * tree renamed into place only after the build finishes, so the root only ever receives a complete
 * tree.
 */
#include "platform/machine_init.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/model.h"
#include "platform/registry.h"
#include "platform/scm.h"

namespace plat::model {

namespace fs = std::filesystem;

namespace {

// These are the folders the new machine starts with, relative to its root. create_directories
// makes every missing parent, so listing the deepest path is enough.
const char* const kFolders[] = {
    "drive_c/Windows/System32/config/systemprofile/AppData/Local",
    "drive_c/Windows/System32/config/systemprofile/AppData/Roaming",
    "drive_c/Windows/System32/drivers",
    "drive_c/Program Files",
    "drive_c/ProgramData",
    "drive_c/Users/Public",
    "dosdevices",
    "media",
    "pipe",
    "notify",
    "events",
    "scm",
    "kavflt",
};

// type decides which of text and number is used; the other is ignored.
struct DefaultValue {
    const char16_t* key;
    const char16_t* name;
    DWORD type;
    const char16_t* text;  // for REG_SZ
    DWORD number;          // for REG_DWORD
};

const DefaultValue kDefaults[] = {
    {u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName",
     reg::REG_SZ, u"DESKTOP-7K3L9Q2", 0},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentMajorVersionNumber",
     reg::REG_DWORD, nullptr, 10},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentMinorVersionNumber",
     reg::REG_DWORD, nullptr, 0},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentBuildNumber", reg::REG_SZ,
     u"19045", 0},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"ProductName", reg::REG_SZ,
     u"Windows 10 Pro", 0},
    {u"SYSTEM\\CurrentControlSet\\Services\\kbdclass", u"Start", reg::REG_DWORD, nullptr, 1},
    {u"SYSTEM\\CurrentControlSet\\Services\\kbdclass\\Parameters", u"ConnectMultiplePorts",
     reg::REG_DWORD, nullptr, 0},
};

// Stops at the first failure and returns it, so later defaults are not written; Build then reports
// the whole default registry as failed.
WinError WriteDefaults() {
    for (const DefaultValue& value : kDefaults) {
        reg::Key key;
        if (WinError e = reg::Key::Create(reg::Hive::LocalMachine, value.key, key)) return e;
        WinError e;
        if (value.type == reg::REG_SZ) {
            const auto data = reg::DataFromString(value.text);
            e = key.SetValue(value.name, value.type, data.data(), static_cast<DWORD>(data.size()));
        } else {
            // A REG_DWORD is stored as the raw bytes of number, sizeof value.number of them.
            e = key.SetValue(value.name, value.type, &value.number, sizeof value.number);
        }
        if (e) return e;
    }
    return ERROR_SUCCESS;
}

WinError Build(const fs::path& staging, std::string& message) {
    std::error_code ec;
    for (const char* folder : kFolders) {
        fs::create_directories(staging / folder, ec);
        if (ec) {
            message = "cannot create " + (staging / folder).string() + ": " + ec.message();
            return ErrorFromErrno(ec.value());
        }
    }
    // The target is relative, so dosdevices/c: still resolves to the sibling drive_c after the
    // staging folder is renamed to the root.
    fs::create_directory_symlink("../drive_c", staging / "dosdevices" / "c:", ec);
    if (ec) {
        message = "cannot map drive C: " + ec.message();
        return ErrorFromErrno(ec.value());
    }
    sqlite3* db = nullptr;
    const fs::path dbPath = staging / "machine.db";
    const int rc = sqlite3_open_v2(dbPath.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // sqlite3_open_v2 can leave a handle even when it fails, so sqlite3_close runs on every path;
    // it accepts null as well.
    WinError error = rc == SQLITE_OK ? CreateSchema(db) : ERROR_DATABASE_FAILURE;
    sqlite3_close(db);
    if (error) {
        message = "cannot create " + dbPath.string();
        return error;
    }
    // The registry functions find their database through Root(). ScopedRoot points them at the
    // staging tree until Build returns, and CloseDb drops that connection before the folder is
    // moved.
    ScopedRoot scope(staging);
    error = WriteDefaults();
    CloseDb();
    if (error) message = "cannot write the default registry";
    return error;
}

}  // namespace

WinError InitDefaultMachine(bool force, std::string& message) {
    const fs::path root = Root();
    std::error_code ec;
    const bool present = fs::exists(root, ec);
    if (present && !force) {
        message = root.string() + " already exists (use --force to replace it)";
        return ERROR_ALREADY_EXISTS;
    }
    // Exists succeeds only when the root holds a database that opens with the current schema;
    // without one, the running-service check is skipped.
    if (present && Exists()) {
        std::string running;
        if (scm::AnyServiceRunning(running)) {
            message = "service \"" + running + "\" still runs in " + root.string() +
                      "; stop it before replacing the machine";
            return ERROR_BUSY;
        }
    }
    // The cached connection may point into the tree that is about to be replaced.
    CloseDb();

    // The process id keeps the staging and old names of concurrent runs apart: root /m/machine
    // with pid 42 stages in /m/.machine.init-42.
    const std::string tag = std::to_string(::getpid());
    const fs::path parent = root.parent_path();
    fs::create_directories(parent, ec);
    const fs::path staging = parent / ("." + root.filename().string() + ".init-" + tag);
    // Clears what an earlier run with the same pid may have left.
    fs::remove_all(staging, ec);
    if (WinError e = Build(staging, message)) {
        fs::remove_all(staging, ec);
        return e;
    }
    const fs::path old = parent / ("." + root.filename().string() + ".old-" + tag);
    if (present) {
        // Both trees sit in the same parent folder, so the old machine is moved aside and the new
        // one moved in by rename rather than by copying.
        fs::rename(root, old, ec);
        if (ec) {
            message = "cannot move the old machine aside: " + ec.message();
            fs::remove_all(staging, ec);
            return ErrorFromErrno(ec.value());
        }
    }
    fs::rename(staging, root, ec);
    if (ec) {
        message = "cannot put the new machine in place: " + ec.message();
        std::error_code ignored;
        // Puts the old machine back. Errors here are ignored so that the rename error above is the
        // one reported.
        if (present) fs::rename(old, root, ignored);
        fs::remove_all(staging, ignored);
        return ErrorFromErrno(ec.value());
    }
    // The old tree is removed only once the new one is in place; a failure to remove it leaves it
    // behind without failing the call.
    if (present) fs::remove_all(old, ec);
    return ERROR_SUCCESS;
}

}  // namespace plat::model
