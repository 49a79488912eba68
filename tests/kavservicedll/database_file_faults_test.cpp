// The service database's file: a damaged one is found when it is opened, moved aside with a
// time stamp and replaced by a new one that works; and the file, with its WAL and shared-memory
// files, is for administrators only whatever the umask.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "database_test_support.h"
#include "kavservicedll/storage/Tables.h"
#include "support/command.h"
#include "support/file_faults.h"

namespace {

namespace stdfs = std::filesystem;
using namespace dbtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

constexpr int kCorrupt = 11;  // SQLITE_CORRUPT
constexpr int kNotADb = 26;   // SQLITE_NOTADB
// The noise that damages a file here: the same in every run.
constexpr unsigned kNoiseSeed = 7;
constexpr int kPageSize = 4096;

std::string ReadFile(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The files beside the database whose names say they hold a damaged one (`suffix`: its WAL's).
std::vector<stdfs::path> MovedAside(const stdfs::path& database, const std::string& suffix = "") {
    std::vector<stdfs::path> found;
    std::error_code missing;
    static const std::regex kStamped(R"(Brisvault\.db\.damaged-[0-9]{8}-[0-9]{6}(-wal|-shm)?)");
    for (const auto& entry : stdfs::directory_iterator(database.parent_path(), missing)) {
        std::smatch match;
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, match, kStamped) && match[1] == suffix)
            found.push_back(entry.path());
    }
    return found;
}

class DatabaseFileFaultsTest : public DatabaseTest {
protected:
    stdfs::path file() const { return Host(kDatabasePath); }

    // A database of many pages, as a service that has logged for a while leaves it.
    void WriteLoggedDatabase() {
        CSQLManager manager(*logger);
        ASSERT_TRUE(manager.IsOpen());
        manager.CreateOrUpgradeTable(CThrustedTable());
        manager.CreateOrUpgradeTable(CDevicesLogTable());
        ASSERT_TRUE(manager.ExecQuery(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO devices_log (m_szSerialNo, m_szFileName, event_id) "
            "SELECT printf('%08d', i), printf('%0200d', i), i FROM n;"));
    }

    std::vector<std::string> DamageLines() const {
        std::vector<std::string> lines;
        for (const std::string& message : Messages("ERROR"))
            if (message.find(" is damaged ") != std::string::npos) lines.push_back(message);
        return lines;
    }
};

struct Damage {
    const char* name;
    std::function<void(const stdfs::path&)> apply;
    int code;  // what shows it
};

TEST_F(DatabaseFileFaultsTest, ADamagedFileIsMovedAsideAndANewOneWorks) {
    const Damage cases[] = {
        {"truncated to half",
         [](const stdfs::path& f) { stdfs::resize_file(f, stdfs::file_size(f) / 2); }, kCorrupt},
        {"cut inside its header", [](const stdfs::path& f) { stdfs::resize_file(f, 50); },
         kCorrupt},
        {"garbage throughout",
         [](const stdfs::path& f) { Overwrite(f, 0, stdfs::file_size(f), kNoiseSeed); }, kNotADb},
        {"header overwritten", [](const stdfs::path& f) { Overwrite(f, 0, 16, kNoiseSeed); },
         kNotADb},
        {"damaged pages in the middle",
         [](const stdfs::path& f) { Overwrite(f, 40 * kPageSize, 3 * kPageSize, kNoiseSeed); },
         kCorrupt},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(file());
        for (const char* suffix : {"", "-wal"})
            for (const auto& aside : MovedAside(file(), suffix)) stdfs::remove(aside);
        ASSERT_NO_FATAL_FAILURE(WriteLoggedDatabase());
        ASSERT_GT(stdfs::file_size(file()), 44u * kPageSize);
        c.apply(file());
        const std::string damaged = ReadFile(file());
        const size_t linesBefore = DamageLines().size();

        CSQLManager manager(*logger);

        ASSERT_TRUE(manager.IsOpen());
        EXPECT_EQ(manager.ReplacedDamage(), c.code);
        // The damaged bytes are kept, whole, under a stamped name; none of them is in use.
        const auto aside = MovedAside(file());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_THAT(MovedAside(file(), "-shm"), IsEmpty());
        EXPECT_TRUE(ReadFile(aside[0]) == damaged) << "the moved file is not the damaged one";
        // The new database takes tables and rows.
        manager.CreateOrUpgradeTable(CThrustedTable());
        EXPECT_EQ(Query(manager, "SELECT count(*) FROM thrusted;"), Rows({{"4"}}));
        auto lines = DamageLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(Messages("ERROR"));
        EXPECT_THAT(lines[0], StartsWith("Database C:\\Windows\\System32\\config\\systemprofile\\"
                                         "AppData\\Local\\Kestrova\\QOR\\Brisvault.db is damaged "
                                         "(rc: " +
                                         std::to_string(c.code) + ", "));
        EXPECT_THAT(lines[0], HasSubstr("; it was moved aside to " + aside[0].filename().string() +
                                        " and a new one was created, rc: 0"));
    }
}

TEST_F(DatabaseFileFaultsTest, ASoundOrEmptyFileIsKept) {
    struct Case {
        const char* name;
        std::function<void()> make;
        Rows rows;  // what the kept file holds
    };
    const Case cases[] = {
        {"a logged database", [this] { WriteLoggedDatabase(); }, {{"3000"}}},
        // An empty file is an empty database to SQLite, not a damaged one.
        {"an empty file",
         [this] {
             stdfs::create_directories(file().parent_path());
             std::ofstream(file(), std::ios::binary);
         },
         {{"0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(file());
        ASSERT_NO_FATAL_FAILURE(c.make());

        CSQLManager manager(*logger);

        ASSERT_TRUE(manager.IsOpen());
        EXPECT_EQ(manager.ReplacedDamage(), 0);
        EXPECT_THAT(MovedAside(file()), IsEmpty());
        EXPECT_THAT(DamageLines(), IsEmpty());
        manager.CreateOrUpgradeTable(CDevicesLogTable());
        EXPECT_EQ(Query(manager, "SELECT count(*) FROM devices_log;"), c.rows);
    }
}

// The WAL of a damaged database must not be replayed into the new one, so it goes aside with it.
TEST_F(DatabaseFileFaultsTest, TheWalOfADamagedFileGoesAsideWithIt) {
    stdfs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary);
    Overwrite(file(), 0, 8 * kPageSize, kNoiseSeed);
    std::ofstream(stdfs::path(file().string() + "-wal"), std::ios::binary) << "left by a crash";

    CSQLManager manager(*logger);

    ASSERT_TRUE(manager.IsOpen());
    EXPECT_EQ(manager.ReplacedDamage(), kNotADb);
    const auto aside = MovedAside(file());
    ASSERT_EQ(aside.size(), 1u);
    ASSERT_THAT(MovedAside(file(), "-wal"), ElementsAre(aside[0].string() + "-wal"));
    EXPECT_EQ(ReadFile(aside[0].string() + "-wal"), "left by a crash");
    EXPECT_FALSE(stdfs::exists(file().string() + "-wal")) << "the new database took the old WAL";
}

// Whatever the umask of whoever started the service, the database and the files SQLite makes
// beside it are the service's alone; a file an older build left readable is taken back.
TEST_F(DatabaseFileFaultsTest, TheFilesAreForAdministratorsOnlyWhateverTheUmask) {
    for (const bool existedReadable : {false, true}) {
        SCOPED_TRACE(existedReadable ? "left readable by an older build" : "created now");
        stdfs::remove(file());
        if (existedReadable) {
            stdfs::create_directories(file().parent_path());
            std::ofstream(file(), std::ios::binary);
            ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
        }
        const mode_t previous = ::umask(0);
        {
            CSQLManager manager(*logger);
            ASSERT_TRUE(manager.IsOpen());
            manager.CreateOrUpgradeTable(CThrustedTable());  // makes the WAL and shared memory
            for (const char* suffix : {"", "-wal", "-shm"}) {
                SCOPED_TRACE(suffix);
                const stdfs::path made(file().string() + suffix);
                ASSERT_TRUE(stdfs::exists(made));
                EXPECT_EQ(ModeOf(made), 0600u);
            }
        }
        ::umask(previous);
    }

    // An account without administrator rights cannot read it, though it can reach the folder:
    // the file beside it that everyone may read shows the refusal is the database's own.
    ASSERT_EQ(::chmod(machine.root().parent_path().c_str(), 0755), 0);
    const stdfs::path probe = file().parent_path() / "readable.txt";
    std::ofstream(probe) << "anyone\n";
    ASSERT_EQ(::chmod(probe.c_str(), 0644), 0);
    auto asNobody = [](const stdfs::path& path) {
        return RunCommand("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                               "--", "/bin/cat", path.string()});
    };
    EXPECT_EQ(asNobody(probe).out, "anyone\n");
    const CommandResult refused = asNobody(file());
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_THAT(refused.err, HasSubstr("Permission denied"));
}

}  // namespace
