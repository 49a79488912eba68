// The watch's two lookups: which running process is the watched executable, and what the
// guard reads of the removal marker; and a watch that is told to stop leaves its partner alone.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "guard/OptionsStore.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/sync.h"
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

// Whether the service runs (or is starting); a service that cannot be queried does not.
bool Active(const std::u16string& name) {
    using namespace plat::scm;
    Manager manager;
    Service service;
    ServiceStatus status;
    return Manager::Open(SC_MANAGER_ALL_ACCESS, manager) == 0 &&
           Service::Open(manager, name, SERVICE_QUERY_STATUS, service) == 0 &&
           service.QueryStatus(status) == 0 && status.currentState != SERVICE_STOPPED;
}

// A stop that comes while the watched side is not running (both sides are being stopped) must
// not start the partner: the stopper may already have found the partner stopped and passed it
// by, and the partner would then start this side again once it ends.
TEST(RunWatchTest, AWatchToldToStopStartsNoPartner) {
    using namespace plat::scm;
    TempMachine machine;
    const auto folder = machine.driveC() / "Program Files" / "Partner";
    stdfs::create_directories(folder);
    stdfs::copy_file(BinDir() / "wardline_minimal_service", folder / "partner.exe");
    Manager manager;
    ASSERT_EQ(Manager::Open(SC_MANAGER_ALL_ACCESS, manager), 0u);
    Service service;
    ASSERT_EQ(Service::Create(manager, u"Partner", u"Partner", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                              u"\"C:\\Program Files\\Partner\\partner.exe\"", service),
              0u);

    plat::sync::Event stop(true, true);
    watch::WatchTarget target;
    target.executablePath = u"C:\\Program Files\\Partner\\partner.exe";
    target.serviceName = u"Partner";
    target.stopEvent = &stop;
    EXPECT_EQ(watch::RunWatch(target), 0u);
    EXPECT_FALSE(Active(u"Partner")) << "the stopping watch started its partner";

    // Without a stop the same watch starts it.
    stop.Reset();
    std::thread watching([&] { watch::RunWatch(target); });
    EXPECT_TRUE(WaitUntil([] { return Active(u"Partner"); }, 30s));
    stop.Set();
    watching.join();
    ServiceStatus status;
    if (service.Control(SERVICE_CONTROL_STOP, status) == 0)
        WaitUntil([] { return !Active(u"Partner"); }, 30s);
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
