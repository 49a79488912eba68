// The product's databases as the running product leaves them: for administrators only whatever
// the umask it was started under, and a damaged Brisvault.db replaced at start, said in the log
// and by an event, with the service running on a new one.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/model/model.h"
#include "support/command.h"
#include "support/database_file.h"
#include "support/file_faults.h"
#include "support/installed_product.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

namespace stdfs = std::filesystem;

constexpr char kStarted[] = "INFO The QOR service was started.";

// The process's umask for the life of the object, and so that of every program it starts.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

class DatabaseFilesTest : public InstalledProduct {
protected:
    stdfs::path brisvault() const { return logFile().parent_path() / "Brisvault.db"; }

    bool Logged(const std::string& line) const {
        const auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    void Start() {
        const auto start = Wardline({"service", "start", "Wardline Varod"});
        ASSERT_EQ(start.exitCode, 0) << start.err;
        ASSERT_TRUE(WaitUntil([&] { return Logged(kStarted); }, 60s)) << ReadLog();
    }

    void StopAll() {
        const auto stop = Wardline({"service", "stop", "--all"});
        ASSERT_EQ(stop.exitCode, 0) << stop.err;
    }
};

TEST_F(DatabaseFilesTest, UnderUmaskZeroBothDatabasesAreForAdministratorsOnly) {
    plat::model::CloseDb();  // the model is made again below
    {
        ScopedUmask open(0);
        const auto init = Wardline({"machine", "init", "--force"});
        ASSERT_EQ(init.exitCode, 0) << init.err;
        const auto install = Wardline({"machine", "install"});
        ASSERT_EQ(install.exitCode, 0) << install.err;
        std::ofstream(qorFolder() / "enable.logging").put('\n');
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    // The running service holds both databases open, each with its WAL and shared memory.
    std::vector<stdfs::path> files;
    for (const stdfs::path& database : {brisvault(), machine_.root() / "machine.db"})
        for (const char* suffix : {"", "-wal", "-shm"}) files.push_back(database.string() + suffix);
    ASSERT_EQ(::chmod(machine_.root().parent_path().c_str(), 0755), 0);
    for (const stdfs::path& file : files) {
        SCOPED_TRACE(file.string());
        ASSERT_TRUE(stdfs::exists(file));
        EXPECT_EQ(ModeOf(file), 0600u);
        const CommandResult read = RunCommand(
            "/usr/bin/setpriv",
            {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/cat", file.string()});
        EXPECT_NE(read.exitCode, 0);
        EXPECT_THAT(read.err, HasSubstr("Permission denied"));
    }
    // Under umask 0 the folders on the way are open to all, so the refusal is the files' own.
    EXPECT_EQ(ModeOf(brisvault().parent_path()) & 0005, 0005u);
    StopAll();
}

TEST_F(DatabaseFilesTest, ADamagedBrisvaultIsMovedAsideAndTheServiceRunsOnANewOne) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(StopAll());
    // Garbage where the database was, as a disk fault or a bad copy leaves it.
    for (const char* suffix : {"-wal", "-shm"}) stdfs::remove(brisvault().string() + suffix);
    std::mt19937 random(3);
    std::string garbage(64 * 1024, '\0');
    for (char& byte : garbage) byte = static_cast<char>(random());
    std::ofstream(brisvault(), std::ios::binary | std::ios::trunc) << garbage;

    ASSERT_NO_FATAL_FAILURE(Start());

    EXPECT_TRUE(Running(u"Wardline Varod"));
    std::vector<stdfs::path> aside;
    for (const auto& entry : stdfs::directory_iterator(brisvault().parent_path()))
        if (entry.path().filename().string().starts_with("Brisvault.db.damaged-"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(ReadWholeFile(aside[0]) == garbage);
    const auto lines = LogLines();
    const std::string damaged =
        "ERROR Database C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\Kestrova\\"
        "QOR\\Brisvault.db is damaged (rc: 26, file is not a database); it was moved aside to " +
        aside[0].filename().string() + " and a new one was created, rc: 0";
    EXPECT_TRUE(Logged(damaged)) << ReadLog();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("INFO Event: integrity report(710), ") &&
               line.ends_with(", size: 4");
    })) << ReadLog();
    // The new database has its tables and default rights, and the service writes to it: a
    // stick plugged now gets its row.
    EXPECT_EQ(QueryText(brisvault(), "SELECT count(*) FROM thrusted;"), "4");
    // A broadcast sent before the first walk is done may find no window to take it.
    ASSERT_TRUE(WaitUntil([&] { return Logged("DEBUG Finished enumerating devices."); }, 60s))
        << ReadLog();
    const auto plugged = Wardline({"machine", "plug", "usb-stick"});
    ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
    EXPECT_TRUE(WaitUntil(
        [&] {
            return QueryText(brisvault(),
                             "SELECT count(*) FROM devices WHERE m_szSerialNo = "
                             "'4C530001230423116293';") == "1";
        },
        60s))
        << ReadLog();
    StopAll();
}

}  // namespace
