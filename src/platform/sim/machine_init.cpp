/*
 * Creates a fresh default machine model in a staging folder beside the root and swaps it into
 * place. Build makes the folder tree and drive C: link, creates the database, and writes the
 * default registry values, sessions, network adapters and built-in devices. InitDefaultMachine
 * refuses an existing model without `force` and explains what replacing would destroy. It also
 * refuses while a service runs in the model. Otherwise it closes the open database, builds the
 * staging copy, moves the old root aside, renames the staging copy in, and restores the old root
 * if that rename fails.
 */
#include "platform/sim/machine_init.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/host_folders.h"
#include "platform/model/devtree_store.h"
#include "platform/model/model.h"
#include "platform/model/model_tables.h"
#include "platform/model/open_failure.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/session.h"
#include "platform/sim/builtin_devices.h"
#include "platform/sim/net_connections.h"
#include "platform/sqlite_file.h"

namespace plat::model {

namespace fs = std::filesystem;

namespace {

// Owner may write, group and others may only read and enter.
constexpr fs::perms kModelFolderMode = static_cast<fs::perms>(0755);

// Paths relative to the model root; create_directories also makes every intermediate folder, such
// as drive_c/Windows.
const char* const kFolders[] = {
    "drive_c/Windows/System32/config/systemprofile/AppData/Local",
    "drive_c/Windows/System32/config/systemprofile/AppData/Roaming",
    "drive_c/Windows/System32/drivers",
    "drive_c/Program Files",
    "drive_c/ProgramData",
    "drive_c/Users/Public",
    "drive_d",
    "dosdevices",
    "media",
    "pipe",
    "notify",
    "events",
    "scm",
    "kavflt",
};

// Only one of `text` and `number` is used, chosen by `type`.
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

// Stops at the first failure, leaving earlier values written. Keys are created when missing.
WinError WriteDefaults() {
    for (const DefaultValue& value : kDefaults) {
        reg::Key key;
        if (WinError e = reg::Key::Create(reg::Hive::LocalMachine, value.key, key)) return e;
        WinError e;
        if (value.type == reg::REG_SZ) {
            const auto data = reg::DataFromString(value.text);
            e = key.SetValue(value.name, value.type, data.data(), static_cast<DWORD>(data.size()));
        } else {
            // A DWORD is written as its raw 4 bytes.
            e = key.SetValue(value.name, value.type, &value.number, sizeof value.number);
        }
        if (e) return e;
    }
    return ERROR_SUCCESS;
}

// Session 0 hosts the services; the operator works at the console.
const SessionRow kDefaultSessions[] = {
    {0, "Services", session::WTSDisconnected, 0, ""},
    {1, "Console", session::WTSActive, 0, "operator"},
};

// The medium subtype is not part of the adapter row; it goes to the connection key written next to
// it.
struct DefaultAdapter {
    AdapterRow row;
    DWORD mediaSubType;
};

// Listed by interface index, so the wireless adapter comes first, as on many laptops: a reader
// that wants the wired one has to look past it.
const DefaultAdapter kDefaultAdapters[] = {
    {{"{B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E}",
      "Wi-Fi",
      "Intel(R) Wi-Fi 6 AX200 160MHz",
      {0x3c, 0xa9, 0xf4, 0x12, 0x8b, 0xc0},
      7,
      net::IF_TYPE_IEEE80211,
      net::IF_OPER_STATUS_UP,
      {"192.168.1.57"},
      "PCI\\VEN_8086&DEV_2723&SUBSYS_00848086&REV_1A\\4&2F3C5D1&0&00E0"},
     net::kMediaSubTypeWireless},
    {{"{6A1E2C4B-3F5D-4E8A-9B7C-0D1E2F3A4B5C}",
      "Ethernet",
      "Intel(R) Ethernet Connection (2) I219-V",
      {0x04, 0xd4, 0xc4, 0x5a, 0x7e, 0x21},
      12,
      net::IF_TYPE_ETHERNET_CSMACD,
      net::IF_OPER_STATUS_UP,
      {"192.168.1.23"},
      "PCI\\VEN_8086&DEV_15B8&SUBSYS_86721043&REV_00\\3&11583659&0&FE"},
     net::kMediaSubTypeWired},
};

// Both tables are written inside one WithDb call, and the first error ends it. Each adapter's row
// is written before its connection key, which is keyed by the adapter's name and records its
// medium and PnP instance id.
WinError WriteSessionsAndAdapters() {
    return WithDb(true, [](sqlite3* db) {
        for (const SessionRow& row : kDefaultSessions)
            if (WinError e = PutSession(db, row)) return e;
        for (const DefaultAdapter& adapter : kDefaultAdapters) {
            if (WinError e = PutAdapter(db, adapter.row)) return e;
            if (WinError e = net::AddConnectionKey(adapter.row.name, adapter.mediaSubType,
                                                   adapter.row.pnpInstanceId))
                return e;
        }
        return ERROR_SUCCESS;
    });
}

// Every step writes into `staging`, not the live root, so a failure here leaves the existing model
// untouched.
WinError Build(const fs::path& staging, std::string& message) {
    std::error_code ec;
    for (const char* folder : kFolders) {
        // The chmod loop walks up from the new folder and stops before staging's parent, so
        // staging itself is included. For "media" it sets staging/media, then staging.
        fs::create_directories(staging / folder, ec);
        // The model's folders are the administrator's, whatever the umask of whoever made it:
        // in a folder others may write, they could replace the sockets the services listen on.
        for (fs::path made = staging / folder; !ec && made != staging.parent_path();
             made = made.parent_path())
            fs::permissions(made, kModelFolderMode, ec);
        // Reports a failure of either create_directories or permissions, since both share `ec`.
        if (ec) {
            message = "cannot create " + (staging / folder).string() + ": " + ec.message();
            return ErrorFromErrno(ec.value());
        }
    }
    // A relative target, resolved from dosdevices to the sibling drive_c, so the link stays valid
    // after the staging folder is renamed to the root.
    fs::create_directory_symlink("../drive_c", staging / "dosdevices" / "c:", ec);
    if (ec) {
        message = "cannot map drive C: " + ec.message();
        return ErrorFromErrno(ec.value());
    }
    const fs::path dbPath = staging / "machine.db";
    WinError error = CreateDatabase(dbPath);
    if (error) {
        message = "cannot create " + dbPath.string();
        return error;
    }
    // Points the model calls below at the staging folder until `scope` ends.
    ScopedRoot scope(staging);
    error = WriteDefaults();
    if (error) {
        message = "cannot write the default registry";
    } else if ((error = WriteSessionsAndAdapters())) {
        message = "cannot write the default sessions and network adapters";
    } else if ((error = devices::AddBuiltInDevices(message))) {
        message = "cannot add the built-in devices: " + message;
    }
    // Closes the database opened under the staging folder before it is renamed into place or
    // removed.
    CloseDb();
    return error;
}

// Counts entries up to any read error; a missing folder counts 0.
size_t CountEntries(const fs::path& folder) {
    std::error_code ec;
    size_t count = 0;
    // Dot entries are the model's own (the empty folder of a drive without a medium).
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        count += it->path().filename().string().starts_with('.') ? 0 : 1;
    return count;
}

// What replacing the model at `root` would throw away, in the words of someone who uses it.
std::string WhatReplacingDestroys(const fs::path& root) {
    std::error_code ec;
    std::string lost = "its registry, services and device tree";
    // With a readable model, the number of plugged device nodes is reported. A read error is
    // ignored and gives whatever count was reached.
    if (Exists()) {
        size_t plugged = 0;
        WithDb(false, [&](sqlite3* db) {
            std::vector<NodeRow> nodes;
            const WinError e = ReadNodes(db, nodes);
            for (const NodeRow& node : nodes) plugged += node.plugged ? 1 : 0;
            return e;
        });
        lost +=
            " (" + std::to_string(plugged) + " plugged device" + (plugged == 1 ? "" : "s") + ")";
    } else {
        // Only a corrupt database is mentioned; other open failures add nothing.
        const OpenFailure failure = LastOpenFailure();
        if (failure.error == ERROR_FILE_CORRUPT)
            lost += " (machine.db is damaged: " + failure.what + ")";
    }
    lost += ", drive C:";
    const fs::path product = DriveC() / "Program Files" / "Kestrova" / "QOR";
    if (fs::exists(product, ec)) lost += " with the installed product";
    // The installed product and the service's database are mentioned only when their paths exist
    // on drive C:.
    const fs::path database = DriveC() /
                              "Windows/System32/config/systemprofile/AppData/Local/Kestrova/QOR" /
                              "Brisvault.db";
    if (fs::exists(database, ec))
        lost += " and the service's database Brisvault.db (its rights and log)";
    // Dot entries are not counted, so empty media folders kept by the model do not inflate the
    // number.
    const size_t media = CountEntries(root / "media");
    lost += ", and the files of " + std::to_string(media) + " medi" + (media == 1 ? "um" : "a") +
            " kept under media/";
    return lost;
}

}  // namespace

// Without `force`, an existing root is never touched. With it, the old model is replaced only
// after a complete new one has been built.
WinError InitDefaultMachine(bool force, std::string& message) {
    const fs::path root = Root();
    std::error_code ec;
    const bool present = fs::exists(root, ec);
    if (present && !force) {
        message = root.string() + " already exists. 'wardline machine init --force' deletes it " +
                  "for good: " + WhatReplacingDestroys(root) + ". Copy what you want to keep first";
        return ERROR_ALREADY_EXISTS;
    }
    // Checked only when the old model opens; a damaged model cannot report running services and is
    // replaced anyway.
    if (present && Exists()) {
        std::string running;
        if (scm::AnyServiceRunning(running)) {
            message = "service \"" + running + "\" still runs in " + root.string() +
                      "; stop it before replacing the machine";
            return ERROR_BUSY;
        }
    }
    // Closes any database handle on the old model before it is moved aside.
    CloseDb();

    // The process id makes the staging and old folder names unique to this run, e.g.
    // ".machine.init-4242" beside a root named "machine".
    const std::string tag = std::to_string(::getpid());
    const fs::path parent = root.parent_path();
    // The folder that holds the model is made for it: nobody else may rename the model away.
    ec = hostfs::MakeFolders(parent, hostfs::kSharedFolderMode);
    if (ec) {
        message = "cannot create " + parent.string() + ": " + ec.message();
        return ErrorFromErrno(ec.value());
    }
    const fs::path staging = parent / ("." + root.filename().string() + ".init-" + tag);
    // Clears a leftover from an earlier run that had the same process id.
    fs::remove_all(staging, ec);
    if (WinError e = Build(staging, message)) {
        fs::remove_all(staging, ec);
        return e;
    }
    const fs::path old = parent / ("." + root.filename().string() + ".old-" + tag);
    if (present) {
        // The old model is moved aside rather than deleted, so it can be put back if the next
        // rename fails.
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
        // Puts the old model back; errors are ignored because the first error is the one reported.
        if (present) fs::rename(old, root, ignored);
        fs::remove_all(staging, ignored);
        return ErrorFromErrno(ec.value());
    }
    // The old model is deleted only after the new one is in place. A failure to delete it does not
    // fail the init.
    if (present) fs::remove_all(old, ec);
    return ERROR_SUCCESS;
}

}  // namespace plat::model
