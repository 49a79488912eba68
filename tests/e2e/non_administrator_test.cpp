// The product installed and started under umask 000, reached by a real account that is no
// administrator: no folder the product made is the account's to change, nothing of the system's
// can be held by it, and whatever it is refused it is told so, never that something is missing
// or stopped.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/control_device.h"
#include "support/command.h"
#include "support/installed_product.h"
#include "support/unprivileged_account.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class NonAdministratorTest : public UnprivilegedAccountTest {
protected:
    void StartProduct() {
        const auto start = Wardline({"service", "start", "Wardline Varod"});
        ASSERT_EQ(start.exitCode, 0) << start.out << start.err;
        ASSERT_TRUE(
            WaitUntil([] { return Running(u"Wardline Varod") && Running(u"KavFlt"); }, 60s));
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(dataFolder() / "Brisvault.db"); }, 60s));
        ASSERT_TRUE(
            WaitUntil([&] { return fs::exists(machine_.root() / "kavflt" / "control"); }, 60s));
    }

    // The service's own folder: its database and its log.
    fs::path dataFolder() const { return logFile().parent_path(); }
};

// What the account achieved in a folder, one bit per change it must not be able to make.
enum Achieved : int { kCreated = 1, kRenamed = 2, kRemoved = 4 };

TEST_F(NonAdministratorTest, NoFolderOfTheModelOrTheProductIsTheAccountsToChange) {
    StartProduct();
    ASSERT_EQ(Wardline({"machine", "plug", "usb-stick"}).exitCode, 0);

    const fs::path model = machine_.root();
    struct stat rootStat {};
    ASSERT_EQ(stat(model.c_str(), &rootStat), 0);
    std::vector<fs::path> folders = {model, model.parent_path()};
    for (auto it = fs::recursive_directory_iterator(model);
         it != fs::recursive_directory_iterator(); ++it) {
        // Links lead to folders listed on their own; a mounted drive is the driver's to guard.
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            it.disable_recursion_pending();
            continue;
        }
        if (st.st_dev != rootStat.st_dev) {
            it.disable_recursion_pending();
            continue;
        }
        folders.push_back(it->path());
    }
    // The folders the findings were about must be among them.
    for (const fs::path& needed : {qorFolder(), dataFolder(), model / "media", model / "events"})
        ASSERT_NE(std::find(folders.begin(), folders.end(), needed), folders.end()) << needed;

    for (const fs::path& folder : folders) {
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 022, 0u) << folder << " mode " << std::oct << (st.st_mode & 07777);
        // Made before the fork: the child makes no allocation of its own.
        const std::string planted = (folder / "planted-by-nobody").string();
        std::string entry, moved = (folder / "moved-by-nobody").string();
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            entry = it->path().string();
            break;
        }
        const int achieved = AsNobody([&] {
            int done = 0;
            const int fd = open(planted.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            if (fd >= 0) done |= kCreated;
            if (!entry.empty() && rename(entry.c_str(), moved.c_str()) == 0) done |= kRenamed;
            if (!entry.empty() && (unlink(entry.c_str()) == 0 || rmdir(entry.c_str()) == 0))
                done |= kRemoved;
            return done;
        });
        EXPECT_EQ(achieved, 0) << folder << " (1 created, 2 renamed, 4 removed " << entry << ")";
    }
}

TEST_F(NonAdministratorTest, TheEventsLockAndTheControlDeviceRefuseTheAccount) {
    StartProduct();
    const fs::path lock = machine_.root() / "events" / ".lock";
    struct stat st {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "mode " << std::oct << (st.st_mode & 07777);
    // Holding the lock would stop every named event from being made: the account cannot open it.
    EXPECT_EQ(AsNobody([&] {
                  const int fd = open(lock.c_str(), O_RDONLY);
                  if (fd < 0) return errno;
                  return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
              }),
              EACCES);

    // The driver runs: the account is refused it, not told it is missing.
    EXPECT_EQ(AsNobody([] {
                  plat::WinError error = 0;
                  std::uint32_t status = 0;
                  const auto device =
                      plat::device::ControlDevice::Open(u"\\\\.\\KavFlt", error, &status);
                  if (device) return 0;
                  return error == plat::ERROR_ACCESS_DENIED && status == 0xC0000022u ? 1 : 2;
              }),
              1);
    EXPECT_TRUE(Running(u"KavFlt"));
}

TEST_F(NonAdministratorTest, EveryRefusedVerbSaysAccessDenied) {
    StartProduct();
    const std::vector<std::vector<std::string>> verbs = {
        {"service", "stop", "KavFlt"},
        {"service", "stop", "fenwatch"},
        {"service", "start", "KavFlt"},
        {"service", "status", "KavFlt"},
        {"service", "stop", "--all"},
        {"driver", "version"},
        {"devices"},
        {"devices", "--json"},
        {"log"},
        {"rights", "get"},
        {"setting", "get", "mode.tray"},
        {"setting", "set", "mode.tray", "dword", "2"},
        {"setting", "remove", "mode.tray"},
        {"reg", "query", "HKLM\\SOFTWARE"},
        {"reg", "add", "HKLM\\SOFTWARE\\x", "/v", "y", "/d", "1", "/f"},
        {"machine", "plug", "usb-stick"},
        {"machine", "install"},
        {"otp", "make", "--all", "--hours", "1"},
        {"path", "C:\\Windows"},
    };
    // Words that would send the administrator after a fault that is not there.
    const char* const misleading[] = {"not been started",     "not running",   "does not exist",
                                      "no workstation model", "not installed", "does not listen"};
    for (const auto& args : verbs) {
        std::string name;
        for (const std::string& word : args) name += word + " ";
        const CommandResult result = WardlineAsNobody(args);
        EXPECT_NE(result.exitCode, 0) << name << result.out;
        const std::string said = Lower(result.out + result.err);
        EXPECT_NE(said.find("access denied"), std::string::npos) << name << said;
        for (const char* words : misleading)
            EXPECT_EQ(said.find(words), std::string::npos) << name << said;
    }
    EXPECT_TRUE(Running(u"KavFlt"));
    EXPECT_TRUE(Running(u"fenwatch"));
}

}  // namespace
