// While the service runs, an administrator can neither reconfigure the product's services nor
// delete or move its program files; a full stop gives both back.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/command.h"
#include "support/installed_product.h"

using namespace std::chrono_literals;
using namespace plat;
using testing::HasSubstr;

namespace {

// The folder in the product's own path form, ending in a backslash so that InFolder can append a
// bare file name; qorFolder() reaches the same folder from the test's side, which is why both
// reads of the library below must give the same bytes.
constexpr char16_t kFolder[] = u"C:\\Program Files\\Kestrova\\QOR\\";
// The file names the running service is expected to guard; the test below expects a "could not be
// opened, code: 2" warning for exactly those of them that are absent from the installed folder.
constexpr const char* kProtectedFiles[] = {
    "fenwatch.exe",   "QORNamedPipesClient.dll", "QorZuvirNotifier.exe", "QORService.dll",
    "QORService.exe", "Setupmate.dll",           "hwnames.s3db",         "WardlineZuvir.exe"};

std::u16string InFolder(std::u16string_view name) {
    return kFolder + std::u16string(name);
}

class SelfProtectionTest : public InstalledProduct {
protected:
    void StartService() {
        const auto start = Wardline({"service", "start", "Wardline Varod"});
        ASSERT_EQ(start.exitCode, 0) << start.err;
        ASSERT_TRUE(WaitUntil([&] { return Logged("INFO The QOR service was started."); }, 30s))
            << ReadLog();
    }

    // Compares whole log lines, so the expected text must match a line exactly, level prefix
    // included; a substring never counts.
    bool Logged(const std::string& line) const {
        const auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Goes through the tool as an administrator would; the tests take exit code 1 with "error 5"
    // (access denied) as the service's refusal.
    static CommandResult Disable(const std::string& service) {
        return Wardline({"service", "config", service, "start=", "disabled"});
    }

    // Opens for reading only, with OPEN_EXISTING so a missing file is an error and nothing is
    // created; if Open fails, content is left untouched.
    static WinError ReadAll(std::u16string_view path, std::string& content) {
        fs::File file;
        if (WinError e = file.Open(path, fs::GENERIC_READ,
                                   fs::FILE_SHARE_READ | fs::FILE_SHARE_WRITE, fs::OPEN_EXISTING))
            return e;
        content.clear();
        char buffer[4096];
        // read starts at 1 so the body runs at least once, and the loop ends when Read reports 0
        // bytes; a 10000-byte file reads 4096, 4096, 1808, then 0.
        for (DWORD read = 1; read > 0;) {
            if (WinError e = file.Read(buffer, sizeof buffer, read)) return e;
            content.append(buffer, read);
        }
        return ERROR_SUCCESS;
    }
};

TEST_F(SelfProtectionTest, WhileRunningTheServicesCannotBeReconfiguredUntilAFullStop) {
    StartService();
    for (const char* service : {"Wardline Varod", "fenwatch"}) {
        SCOPED_TRACE(service);
        const auto refused = Disable(service);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_THAT(refused.err, HasSubstr("error 5"));
    }
    EXPECT_TRUE(Logged("DEBUG Setting permissions, 1 ACL items will be affected")) << ReadLog();

    const auto stop = Wardline({"service", "stop", "--all"});
    ASSERT_EQ(stop.exitCode, 0) << stop.err;
    for (const char* service : {"Wardline Varod", "fenwatch"}) {
        SCOPED_TRACE(service);
        const auto accepted = Disable(service);
        EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
    }
}

TEST_F(SelfProtectionTest, WhileRunningTheProgramFilesCanBeReadButNotDeletedOrMoved) {
    StartService();
    const std::u16string library = InFolder(u"QORService.dll");
    const std::u16string moved = InFolder(u"QORService.old");
    std::string content;
    // Reading must still work while the service runs, and must give the same bytes as the test's
    // own read of the file.
    EXPECT_EQ(ReadAll(library, content), ERROR_SUCCESS);
    EXPECT_EQ(content, ReadWholeFile(qorFolder() / "QORService.dll"));
    EXPECT_EQ(fs::DeleteFile(library), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(fs::MoveFile(library, moved), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(fs::FileExists(library));

    // A file of the list that is not installed is only reported.
    for (const char* name : kProtectedFiles) {
        const bool installed = std::filesystem::exists(qorFolder() / name);
        const std::string warning = "WARN File C:\\Program Files\\Kestrova\\QOR\\" +
                                    std::string(name) + " could not be opened, code: 2";
        EXPECT_EQ(Logged(warning), !installed) << name << "\n" << ReadLog();
    }

    // Only a full stop lifts the lock; the library is moved back so that it is where the next test
    // expects it.
    ASSERT_EQ(Wardline({"service", "stop", "--all"}).exitCode, 0);
    EXPECT_EQ(fs::MoveFile(library, moved), ERROR_SUCCESS);
    EXPECT_EQ(fs::MoveFile(moved, library), ERROR_SUCCESS);
}

}  // namespace
