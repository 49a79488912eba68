// What one start and full stop of the real service leaves behind: its settings, its log and
// its database, for the registry states an installer or an earlier run can leave.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "support/command.h"
#include "support/installed_product.h"

using namespace std::chrono_literals;
using namespace plat;

namespace {

// The product's settings key under HKEY_LOCAL_MACHINE, where the installer and driver markers and
// db_path live.
constexpr char16_t kSettings[] = u"SOFTWARE\\Kestrova\\QOR";
constexpr char16_t kKeyboard[] = u"SYSTEM\\CurrentControlSet\\services\\kbdclass\\Parameters";
constexpr char kAllowDisableAdded[] =
    "INFO Registry value AllowDisable = 1 added under HKEY_LOCAL_MACHINE\\SYSTEM\\"
    "CurrentControlSet\\services\\kbdclass\\Parameters ... keyboard enable/disable is allowed.";
// Only the start of the report line: each case appends the value the service reports.
constexpr char kAllowDisableReport[] =
    "INFO Registry key value AllowDisable under HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
    "services\\kbdclass\\Parameters for keyboard control is ";

// Creates the key if it does not exist, then writes a 4-byte DWORD; a failed ASSERT returns from
// this helper only.
void PutDword(const char16_t* key, const char16_t* name, DWORD value) {
    reg::Key k;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, key, k), 0u);
    ASSERT_EQ(k.SetValue(name, reg::REG_DWORD, &value, sizeof value), 0u);
}

void PutText(const char16_t* key, const char16_t* name, std::u16string_view text) {
    reg::Key k;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, key, k), 0u);
    // The text is turned into REG_SZ bytes first, and their size is passed as written.
    const auto data = reg::DataFromString(text);
    ASSERT_EQ(k.SetValue(name, reg::REG_SZ, data.data(), static_cast<DWORD>(data.size())), 0u);
}

// Treats a key that cannot be opened and a value that cannot be queried alike, as absent.
std::optional<reg::Value> Get(const char16_t* key, const char16_t* name) {
    reg::Key k;
    reg::Value value;
    if (reg::Key::Open(reg::Hive::LocalMachine, key, k) || k.QueryValue(name, value))
        return std::nullopt;
    return value;
}

class StartSequenceTest : public InstalledProduct {
protected:
    // One start, then a full stop of the service and its guard.
    void StartAndStop() {
        // Each start writes its log afresh; until it does, the last start's "started" line
        // must not be taken for this one's.
        std::error_code ec;
        // The error_code form means a log that does not exist yet is not an error.
        std::filesystem::remove(logFile(), ec);
        const auto start = Wardline({"service", "start", "Wardline Varod"});
        ASSERT_EQ(start.exitCode, 0) << start.err;
        ASSERT_TRUE(WaitUntil([&] { return Has("INFO The QOR service was started."); }, 30s))
            << ReadLog();
        const auto stop = Wardline({"service", "stop", "--all"});
        ASSERT_EQ(stop.exitCode, 0) << stop.err;
    }

    bool Has(const std::string& line) const {
        const auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Whether the last start gave the devices their drivers back before it went on (the stop
    // always does).
    bool ReleasedDuringLastStart() const {
        const auto lines = LogLines();
        // The last "Starting" line, searched for from the end, marks where the last start began.
        const auto start = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
            return line.starts_with("INFO Starting the QOR service.");
        });
        // Searching backward from the end only as far as that start finds this start's "started"
        // line; if it is missing, started equals start and nothing is scanned.
        const auto started = std::find(lines.rbegin(), start, "INFO The QOR service was started.");
        // The scanned range runs from the "started" line back to just after "Starting", so the
        // stop's own re-enable line is excluded; for Starting, A, "3 devices to re-enable",
        // started, stop lines, it finds the third line and returns true.
        return std::any_of(started, start, [](const std::string& line) {
            return line.ends_with(" devices to re-enable");
        });
    }

    // The host path of the file that db_path names in Windows form, as checked at the end of the
    // database test.
    std::filesystem::path Database() const {
        return machine_.driveC() /
               "Windows/System32/config/systemprofile/AppData/Local/Kestrova/QOR/Brisvault.db";
    }
};

TEST_F(StartSequenceTest, KeyboardControlIsAllowedOnceAndReportedAsFirstRead) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool added;
        const char* reported;
    };
    // A missing DWORD, or text that is not a number, makes the service add AllowDisable = 1 and
    // report 0; a DWORD 1 or the text "1" is left alone and reported as 1, so the report shows the
    // value as it was before any change.
    const Case cases[] = {
        {"missing", [] {}, true, "0"},
        {"already 1", [] { PutDword(kKeyboard, u"AllowDisable", 1); }, false, "1"},
        {"text 1", [] { PutText(kKeyboard, u"AllowDisable", u"1"); }, false, "1"},
        {"text not a number", [] { PutText(kKeyboard, u"AllowDisable", u"yes"); }, true, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg::Key keyboard;
        // Clearing the value first keeps one case's value from being read by the next; if the key
        // is missing, there is nothing to clear.
        if (reg::Key::Open(reg::Hive::LocalMachine, kKeyboard, keyboard) == 0)
            keyboard.DeleteValue(u"AllowDisable");
        c.prepare();
        StartAndStop();
        EXPECT_EQ(Has(kAllowDisableAdded), c.added) << ReadLog();
        EXPECT_TRUE(Has(std::string(kAllowDisableReport) + c.reported)) << ReadLog();
        const auto value = Get(kKeyboard, u"AllowDisable");
        ASSERT_TRUE(value);
        // Only an added value is checked for type and bytes (DWORD 1, little-endian); an existing
        // value must only still be there.
        if (c.added) {
            EXPECT_EQ(value->type, reg::REG_DWORD);
            EXPECT_EQ(value->data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
        }
    }
}

TEST_F(StartSequenceTest, InstallerAndDriverMarkersAreConsumedAtStart) {
    struct Case {
        const char* what;
        std::optional<DWORD> installDebug;
        std::optional<DWORD> enableDrivers;
        bool phaseKept;
        bool released;
    };
    // InstallPhase is set to 1 before every start and survives only when InstallDebug is 1;
    // enable_drivers is gone after every start, and only the value 1 makes the start release the
    // devices.
    const Case cases[] = {
        {"no debug marker", std::nullopt, std::nullopt, false, false},
        {"debug marker 1 keeps the phase", 1, std::nullopt, true, false},
        {"debug marker 2", 2, std::nullopt, false, false},
        {"drivers to re-enable", std::nullopt, 1, false, true},
        {"drivers marker 0", std::nullopt, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg::Key settings;
        ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kSettings, settings), 0u);
        // InstallDebug is cleared so one case's value cannot reach the next; enable_drivers needs
        // no clearing, since every start removes it.
        settings.DeleteValue(u"InstallDebug");
        PutDword(kSettings, u"InstallPhase", 1);
        if (c.installDebug) PutDword(kSettings, u"InstallDebug", *c.installDebug);
        if (c.enableDrivers) PutDword(kSettings, u"enable_drivers", *c.enableDrivers);
        StartAndStop();
        EXPECT_EQ(Get(kSettings, u"InstallPhase").has_value(), c.phaseKept);
        EXPECT_FALSE(Get(kSettings, u"enable_drivers").has_value());
        EXPECT_EQ(ReleasedDuringLastStart(), c.released) << ReadLog();
    }
}

TEST_F(StartSequenceTest, AStartWithoutTheDriverPromisesTheNextStartToReEnableTheDevicesFirst) {
    // The driver's service cannot start without its image.
    const auto image = qorFolder() / "kavflt";
    const auto aside = qorFolder() / "kavflt.aside";
    std::filesystem::rename(image, aside);
    StartAndStop();
    EXPECT_TRUE(Has("ERROR KavServiceDll.KavStartService, failed to open FSFilter device !"))
        << ReadLog();
    const auto promise = Get(kSettings, u"enable_drivers");
    ASSERT_TRUE(promise.has_value()) << ReadLog();
    DWORD stored = 0;
    // The size is checked before the copy, so a value of the wrong length fails here instead of
    // being read past its end.
    ASSERT_EQ(promise->data.size(), sizeof stored);
    std::memcpy(&stored, promise->data.data(), sizeof stored);
    EXPECT_EQ(stored, 1u);

    // With the driver back, the next start keeps the promise before it opens the driver, and
    // makes none of its own.
    std::filesystem::rename(aside, image);
    // Now the start must release the devices first, consume the marker and, with the driver
    // present, leave no new one.
    StartAndStop();
    EXPECT_TRUE(ReleasedDuringLastStart()) << ReadLog();
    EXPECT_FALSE(Get(kSettings, u"enable_drivers").has_value()) << ReadLog();
}

TEST_F(StartSequenceTest, TheDatabaseIsCreatedOnceAndUpgradedNeverAgain) {
    StartAndStop();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(Database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Returns the first column of the first row, or -1 when the statement yields no row, which is
    // also what a query that failed to prepare gives.
    auto count = [&](const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        const int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return n;
    };
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                    "('thrusted','devices','devices_log','shadowing_events','tdapps','tddevs',"
                    "'file_rights','offline_passwords','event_sequence')"),
              9);
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type='index' AND "
                    "tbl_name='devices_log'"),
              5);
    // The rows each first start writes into these two tables.
    EXPECT_EQ(count("SELECT count(*) FROM thrusted"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM tdapps"), 2);
    // A row added now survives a second start: nothing is rebuilt.
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO thrusted VALUES (1, 2, 3, 'x', 1, 0, '', 1)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // Closed before the second start, and opened again read-only to check its contents.
    sqlite3_close(db);
    StartAndStop();
    ASSERT_EQ(sqlite3_open_v2(Database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The 4 default rows plus the inserted one: a rebuild would have brought the count back to 4.
    EXPECT_EQ(count("SELECT count(*) FROM thrusted"), 5);
    sqlite3_close(db);
    const auto dbPath = Get(kSettings, u"db_path");
    ASSERT_TRUE(dbPath);
    EXPECT_EQ(reg::StringFromData(dbPath->data),
              u"C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\Kestrova\\QOR\\"
              u"Brisvault.db");
}

}  // namespace
