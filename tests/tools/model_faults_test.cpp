// The workstation model's database when it cannot be used: damaged (the tool names the damage
// and what `machine init --force` would destroy), or read by someone who is not an
// administrator (told access is denied, never that something is missing or stopped); and its
// files are for administrators only whatever the umask of whoever made them.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/model/model.h"
#include "platform/registry.h"
#include "support/command.h"
#include "support/file_faults.h"
#include "support/temp_machine.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace stdfs = std::filesystem;

// The noise that damages a file here: the same in every run.
constexpr unsigned kNoiseSeed = 11;
constexpr int kPageSize = 4096;

// The tool run by an account without administrator rights.
CommandResult WardlineAsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                        (BinDir() / "wardline").string()};
    command.insert(command.end(), args.begin(), args.end());
    return RunCommand("/usr/bin/setpriv", command);
}

std::string Joined(const std::vector<std::string>& args) {
    std::string text = "wardline";
    for (const auto& arg : args) text += " " + arg;
    return text;
}

class ModelFaultsTest : public ::testing::Test {
protected:
    stdfs::path database() const { return machine_.root() / "machine.db"; }

    // Lets every account reach the model's folder, so that only the files' own modes decide.
    void OpenTheWayIn() const {
        ASSERT_EQ(::chmod(machine_.root().parent_path().c_str(), 0755), 0);
    }

    TempMachine machine_;
};

struct Damage {
    const char* name;
    std::function<void(const stdfs::path&)> apply;
    const char* says;  // SQLite's words for it, as a pattern
};

TEST_F(ModelFaultsTest, ADamagedDatabaseIsNamedAndInitSaysWhatForceDestroys) {
    plat::model::CloseDb();
    const stdfs::path pristine = machine_.root().parent_path() / "pristine.db";
    stdfs::copy_file(database(), pristine);
    ASSERT_GT(stdfs::file_size(pristine), 8u * kPageSize);
    const Damage cases[] = {
        {"truncated to half",
         [](const stdfs::path& f) { stdfs::resize_file(f, stdfs::file_size(f) / 2); },
         "database disk image is malformed"},
        {"garbage throughout",
         [](const stdfs::path& f) { Overwrite(f, 0, stdfs::file_size(f), kNoiseSeed); },
         "file is not a database"},
        {"header overwritten", [](const stdfs::path& f) { Overwrite(f, 0, 16, kNoiseSeed); },
         "file is not a database"},
        // Whether the schema read or the page check meets the damage first depends on the pages.
        {"damaged table pages",
         [](const stdfs::path& f) { Overwrite(f, kPageSize, 3 * kPageSize, kNoiseSeed); },
         "Page [0-9]+|malformed"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"machine", "show"},
        {"reg", "query", "HKLM\\SOFTWARE"},
        {"service", "status", "fenwatch"},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"-wal", "-shm"}) stdfs::remove(database().string() + suffix);
        stdfs::copy_file(pristine, database(), stdfs::copy_options::overwrite_existing);
        c.apply(database());

        for (const auto& args : commands) {
            SCOPED_TRACE(Joined(args));
            const CommandResult refused = Wardline(args);
            EXPECT_EQ(refused.exitCode, 1);
            EXPECT_EQ(refused.out, "");
            EXPECT_THAT(refused.err, HasSubstr(database().string() + " is damaged ("));
            EXPECT_THAT(refused.err, ::testing::ContainsRegex(c.says));
            EXPECT_THAT(refused.err, HasSubstr("'wardline machine init --force' replaces the whole "
                                               "workstation"));
            EXPECT_THAT(refused.err, Not(HasSubstr("no workstation model")));
        }
        const CommandResult init = Wardline({"machine", "init"});
        EXPECT_EQ(init.exitCode, 1);
        EXPECT_THAT(init.err, HasSubstr("deletes it for good: its registry, services and device "
                                        "tree (machine.db is damaged: "));
        EXPECT_THAT(init.err, HasSubstr("drive C:"));
        EXPECT_THAT(init.err, HasSubstr("Copy what you want to keep first"));
    }
}

TEST_F(ModelFaultsTest, ANonAdministratorIsToldAccessIsDenied) {
    ASSERT_NO_FATAL_FAILURE(OpenTheWayIn());
    const std::vector<std::vector<std::string>> commands = {
        {"driver", "version"},
        {"service", "stop", "fenwatch"},
        {"service", "status", "fenwatch"},
        {"machine", "show"},
        {"reg", "query", "HKLM\\SOFTWARE"},
        {"machine", "plug", "usb-stick"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(Joined(args));
        const CommandResult refused = WardlineAsNobody(args);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.err, "wardline: access denied to the workstation model at " +
                                   machine_.root().string() + ": " + database().string() +
                                   " is for administrators only; run wardline as an "
                                   "administrator (root)\n");
    }
    // An administrator is served as before.
    EXPECT_EQ(Wardline({"machine", "show"}).exitCode, 0);
}

TEST_F(ModelFaultsTest, ItsFilesAreForAdministratorsOnlyWhateverTheUmask) {
    plat::model::CloseDb();
    const mode_t previous = ::umask(0);
    const CommandResult init = Wardline({"machine", "init", "--force"});
    ::umask(previous);
    ASSERT_EQ(init.exitCode, 0) << init.err;
    // A write through this process's connection, held open, makes the WAL and shared memory.
    plat::reg::Key key;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, u"SOFTWARE\\Probe", key), 0u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        const stdfs::path file = database().string() + suffix;
        ASSERT_TRUE(stdfs::exists(file));
        EXPECT_EQ(ModeOf(file), 0600u);
    }
    ASSERT_NO_FATAL_FAILURE(OpenTheWayIn());
    const CommandResult read =
        RunCommand("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                        "/bin/cat", database().string()});
    EXPECT_NE(read.exitCode, 0);
    EXPECT_THAT(read.err, HasSubstr("Permission denied"));
}

}  // namespace
