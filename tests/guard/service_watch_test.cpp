// The watch's two lookups: which running process is the watched executable, and what the
// guard reads of the removal marker.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "guard/OptionsStore.h"
#include "platform/registry.h"
#include "qor/watch/ServiceWatch.h"
#include "support/command.h"
#include "support/temp_machine.h"

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

// A program that only sleeps, installed under a name and folder of the model.
class RunningCopy {
public:
    explicit RunningCopy(const stdfs::path& path) {
        stdfs::create_directories(path.parent_path());
        stdfs::copy_file("/bin/sleep", path, stdfs::copy_options::overwrite_existing);
        std::string program = path.string();
        char seconds[] = "60";
        char* argv[] = {program.data(), seconds, nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, nullptr) != 0) pid_ = -1;
    }
    ~RunningCopy() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    plat::DWORD pid() const { return static_cast<plat::DWORD>(pid_); }

private:
    pid_t pid_ = -1;
};

TEST(FindWatchedProcessTest, OnlyTheExecutableInTheWatchedFolderCounts) {
    TempMachine machine;
    const auto qor = machine.driveC() / "Program Files" / "Kestrova" / "QOR";
    const std::u16string watched = u"C:\\Program Files\\Kestrova\\QOR\\QORService.exe";
    stdfs::create_directories(qor);
    stdfs::copy_file("/bin/sleep", qor / "QORService.exe");

    plat::DWORD found = 0;
    EXPECT_FALSE(watch::FindWatchedProcess(watched, found));
    {
        // The same file name elsewhere is not the watched program.
        RunningCopy elsewhere(machine.driveC() / "Other" / "QORService.exe");
        ASSERT_GT(elsewhere.pid(), 0u);
        EXPECT_FALSE(WaitUntil([&] { return watch::FindWatchedProcess(watched, found); }, 500ms));
    }
    // Upper-case spelling of the watched path still finds it: names compare without case.
    RunningCopy real(qor / "QORService.exe");
    ASSERT_GT(real.pid(), 0u);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return watch::FindWatchedProcess(u"C:\\PROGRAM FILES\\KESTROVA\\QOR\\qorservice.EXE",
                                             found);
        },
        5s));
    EXPECT_EQ(found, real.pid());
}

TEST(OptionsStoreTest, ReadsNumbersAsTheGuardNeedsThem) {
    TempMachine machine;
    plat::reg::Key key;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine,
                                     u"SOFTWARE\\Kestrova\\QOR\\Notifications", key),
              0u);
    struct Case {
        const char* what;
        plat::DWORD type;
        std::vector<std::uint8_t> data;
        bool found;
        plat::DWORD value;
    };
    const Case cases[] = {
        {"dword", plat::reg::REG_DWORD, {2, 0, 0, 0}, true, 2},
        {"dword zero", plat::reg::REG_DWORD, {0, 0, 0, 0}, true, 0},
        {"text 2", plat::reg::REG_SZ, {'2', 0, 0, 0}, true, 2},
        {"text 0", plat::reg::REG_SZ, {'0', 0, 0, 0}, false, 0},
        {"text not a number", plat::reg::REG_SZ, {'x', 0, 0, 0}, false, 0},
        {"qword", plat::reg::REG_QWORD, {2, 0, 0, 0, 0, 0, 0, 0}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(key.SetValue(u"Enabled", c.type, c.data.data(),
                               static_cast<plat::DWORD>(c.data.size())),
                  0u);
        plat::DWORD value = 77;
        EXPECT_EQ(OptionsStore::GetDword(u"Notifications\\Enabled", value), c.found);
        EXPECT_EQ(value, c.value);
    }
    plat::DWORD value = 77;
    EXPECT_FALSE(OptionsStore::GetDword(u"Missing\\Value", value));
    EXPECT_EQ(value, 0u);
}

}  // namespace
