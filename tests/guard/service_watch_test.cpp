// The watch's two lookups: which running process is the watched executable, and what the
// guard reads of the removal marker; and what a watch that is told to stop does to its partner.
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

// A watch over a real partner service. The partner's "TestMode" 3 keeps it start-pending for
// a while, long enough for a stop to come while the watch is starting it.
class RunWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto folder = machine_.driveC() / "Program Files" / "Partner";
        stdfs::create_directories(folder);
        stdfs::copy_file(BinDir() / "sample_service", folder / "partner.exe");
        ASSERT_EQ(plat::scm::Manager::Open(plat::scm::SC_MANAGER_ALL_ACCESS, manager_), 0u);
        target_.executablePath = u"C:\\Program Files\\Partner\\partner.exe";
        target_.serviceName = u"Partner";
        target_.stopEvent = &stop_;
    }

    void TearDown() override {
        // Never leave the partner running past its test.
        plat::scm::Service service;
        plat::scm::ServiceStatus status;
        if (plat::scm::Service::Open(manager_, u"Partner", plat::scm::SERVICE_QUERY_STATUS,
                                     service) == 0 &&
            service.QueryStatus(status) == 0 && status.processId != 0)
            kill(static_cast<pid_t>(status.processId), SIGKILL);
    }

    void CreatePartner(plat::DWORD testMode) {
        using namespace plat::scm;
        Service service;
        ASSERT_EQ(Service::Create(manager_, u"Partner", u"Partner", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  u"\"C:\\Program Files\\Partner\\partner.exe\"", service),
                  0u);
        plat::reg::Key key;
        ASSERT_EQ(plat::reg::Key::Open(plat::reg::Hive::LocalMachine,
                                       u"SYSTEM\\CurrentControlSet\\Services\\Partner", key),
                  0u);
        ASSERT_EQ(key.SetValue(u"TestMode", plat::reg::REG_DWORD, &testMode, sizeof testMode), 0u);
    }

    static plat::DWORD PartnerState() {
        using namespace plat::scm;
        Manager manager;
        Service service;
        ServiceStatus status;
        if (Manager::Open(SC_MANAGER_ALL_ACCESS, manager) ||
            Service::Open(manager, u"Partner", SERVICE_QUERY_STATUS, service) ||
            service.QueryStatus(status))
            return 0;
        return status.currentState;
    }

    TempMachine machine_;
    plat::scm::Manager manager_;
    plat::sync::Event stop_{true, false};
    watch::WatchTarget target_;
};

// A stop that comes while the watched side is not running (both sides are being stopped) must
// not start the partner: the stopper may already have found the partner stopped and passed it
// by, and the partner would then start this side again once it ends.
TEST_F(RunWatchTest, AWatchToldToStopStartsNoPartner) {
    CreatePartner(0);
    ASSERT_FALSE(HasFatalFailure());
    stop_.Set();
    EXPECT_EQ(watch::RunWatch(target_), 0u);
    EXPECT_FALSE(Active(u"Partner")) << "the stopping watch started its partner";

    // Without a stop the same watch starts it.
    stop_.Reset();
    std::thread watching([&] { watch::RunWatch(target_); });
    EXPECT_TRUE(WaitUntil([] { return Active(u"Partner"); }, 30s));
    stop_.Set();
    watching.join();
}

// A stop that comes once the partner is starting ends the watch and leaves the partner to come
// up: when only this side is being stopped, the partner is what starts it again.
TEST_F(RunWatchTest, AStopWhileThePartnerStartsLeavesThePartnerRunning) {
    CreatePartner(3);
    ASSERT_FALSE(HasFatalFailure());
    std::thread watching([&] { watch::RunWatch(target_); });
    const bool starting = WaitUntil([] { return Active(u"Partner"); }, 30s);
    stop_.Set();
    watching.join();
    ASSERT_TRUE(starting);

    EXPECT_TRUE(WaitUntil([] { return PartnerState() == plat::scm::SERVICE_RUNNING; }, 30s))
        << "state " << PartnerState();
    EXPECT_FALSE(WaitUntil([] { return !Active(u"Partner"); }, 2s))
        << "the stopped watch stopped its partner";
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
