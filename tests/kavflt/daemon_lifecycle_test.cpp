// The driver's life beside the drives: sticks that go while files are open, a driver that is
// killed and started again, an orderly stop, and the service the model's manager runs.
#include <sys/resource.h>

#include <gmock/gmock.h>

#include "daemon_fixture.h"
#include "platform/paths.h"
#include "platform/scm.h"
#include "platform/text.h"

namespace daemon_test {
namespace {

using ::testing::HasSubstr;

bool LetterExists(const fs::path& link) {
    std::error_code ec;
    return fs::symlink_status(link, ec).type() != fs::file_type::not_found;
}

bool NoMountPoints(const fs::path& root) {
    std::error_code ec;
    return fs::is_empty(root / "kavflt" / "volumes", ec) ||
           !fs::exists(root / "kavflt" / "volumes");
}

TEST_F(DaemonTest, UnpluggingWithAFileOpenNeitherHangsNorLeavesTheLetter) {
    const std::string stick = PlugStick({{"a.txt", "hello\n"}});
    ASSERT_TRUE(WaitFiltered()) << LogText();
    int go = -1, said = -1;
    const pid_t reader = StartProcess(
        {"/bin/sh", "-c", "exec 3< " + Drive("a.txt") + "; echo opened; read go; cat <&3"}, log(),
        &go, &said);
    ASSERT_GT(reader, 0);
    char opened[16] = {};
    ASSERT_GT(::read(said, opened, sizeof opened - 1), 0);
    EXPECT_STREQ(opened, "opened\n");

    // Wiped, so that the stick plugged next is a new one.
    const CommandResult unplug = Wardline({"machine", "unplug", stick, "--wipe"});
    ASSERT_EQ(unplug.exitCode, 0) << unplug.err;
    EXPECT_TRUE(
        WaitUntil([&] { return !LetterExists(drive()) && MountCount() == builtInMounts_; }, 10s))
        << LogText();
    ASSERT_EQ(::write(go, "go\n", 3), 3);
    ::close(go);
    ::close(said);
    EXPECT_NE(WaitExit(reader, 10s), -1);  // the open file fails, it does not hang

    // The driver carries on: a new stick that takes the letter gets a mount of its own.
    int status = 0;
    EXPECT_EQ(::waitpid(driver_, &status, WNOHANG), 0);
    PlugStick({{"b.txt", "second\n"}});
    ASSERT_TRUE(WaitFiltered()) << LogText();
    const CommandResult list = Shell("ls " + drive().string());
    EXPECT_EQ(list.out, "b.txt\n");
    EXPECT_EQ(Wardline({"driver", "version"}).exitCode, 0);
}

TEST_F(DaemonTest, DisabledStickIsReleasedAndFilteredAgainWhenEnabled) {
    const std::string stick = PlugStick({{"a.txt", "hello\n"}});
    ASSERT_TRUE(WaitFiltered()) << LogText();
    const CommandResult disable = Wardline({"machine", "disable", stick});
    ASSERT_EQ(disable.exitCode, 0) << disable.err;
    EXPECT_TRUE(
        WaitUntil([&] { return !LetterExists(drive()) && MountCount() == builtInMounts_; }, 10s))
        << LogText();
    const CommandResult enable = Wardline({"machine", "enable", stick});
    ASSERT_EQ(enable.exitCode, 0) << enable.err;
    ASSERT_TRUE(WaitFiltered()) << LogText();
    EXPECT_EQ(Shell("cat " + Drive("a.txt")).out, "hello\n");
}

TEST_F(DaemonTest, KilledDriverLeavesTheDriveUnwritableUntilItStartsAgain) {
    PlugStick({{"a.txt", "hello\n"}});
    ASSERT_TRUE(WaitFiltered()) << LogText();
    KillDriver();
    const CommandResult write = Shell("echo x > " + Drive("lost.txt"));
    EXPECT_NE(write.exitCode, 0);
    EXPECT_THAT(write.err, HasSubstr("not connected"));
    EXPECT_FALSE(fs::exists(StickFolder() / "lost.txt"));

    StartDriver();
    ASSERT_TRUE(WaitFiltered()) << LogText();
    const CommandResult again = Shell("echo x > " + Drive("kept.txt"));
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(fs::exists(StickFolder() / "kept.txt"));
    // The dead mounts are gone, not stacked under the new ones.
    EXPECT_EQ(MountCount(), builtInMounts_ + 1);
}

// A driver killed while its client was connected comes back with the volumes as the client had
// them, before and after the client is back; one stopped in order forgets them, as a driver
// whose client closed the device does.
TEST_F(ConnectedDaemonTest, DriverStartedAfterAKillKeepsTheVolumesAsTheClientHadThem) {
    struct Case {
        const char* what;
        int action;
        bool killed;  // else stopped in order
        bool writes;
        bool reads;
    };
    const Case cases[] = {
        {"denied, killed", 3, true, false, false},
        {"read-only, killed", 1, true, false, true},
        {"allowed, killed", 0, true, true, true},
        {"denied, stopped", 3, false, true, true},
    };
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(session_
                      ->Run("set-volume-action E:\\ " + std::to_string(c.action) +
                            " --device-id USB\\VID_1&PID_2\\7")
                      .outcome,
                  "ok")
            << LogText();
        session_.reset();
        // The client goes first when the driver stops in order; so that the kill finds it
        // connected, a second one holds the device while the driver dies.
        std::unique_ptr<DriverSession> holder;
        if (c.killed) {
            holder = std::make_unique<DriverSession>(log());
            ASSERT_EQ(holder->Run("version").outcome, "ok") << LogText();
            KillDriver();
        } else {
            ASSERT_EQ(StopDriver(), 0);
        }
        holder.reset();
        StartDriver();
        ASSERT_TRUE(WaitFiltered()) << LogText();
        for (const char* client : {"without its client", "with its client back"}) {
            SCOPED_TRACE(client);
            const std::string name = "new-" + std::to_string(file++) + ".txt";
            const CommandResult write = Shell("echo x > " + Drive(name));
            EXPECT_EQ(write.exitCode == 0, c.writes) << write.err;
            EXPECT_EQ(fs::exists(StickFolder() / name), c.writes);
            EXPECT_EQ(Shell("cat " + Drive("a.txt")).out == "hello\n", c.reads);
            if (!session_) {
                session_ = std::make_unique<DriverSession>(log());
                ASSERT_EQ(session_->Run("version").outcome, "ok") << LogText();
            }
        }
    }
}

// A second driver must not take the running one's mounts for stale ones.
TEST_F(DaemonTest, SecondDriverLeavesTheRunningOneAlone) {
    PlugStick({{"a.txt", "hello\n"}});
    ASSERT_TRUE(WaitFiltered()) << LogText();
    const pid_t second =
        StartProcess({(BinDir() / "kavflt").string(), "--foreground"}, log(), nullptr, nullptr);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitExit(second, 10s), 1);
    EXPECT_THAT(LogText(), HasSubstr("another kavflt is running"));
    EXPECT_TRUE(Filtered());
    EXPECT_EQ(MountCount(), builtInMounts_ + 1);
    EXPECT_EQ(Shell("cat " + Drive("a.txt")).out, "hello\n");
}

TEST_F(DaemonTest, StopPointsTheLettersBackAtTheirFolders) {
    PlugStick({{"a.txt", "hello\n"}});
    ASSERT_TRUE(WaitFiltered()) << LogText();
    EXPECT_EQ(StopDriver(), 0);
    EXPECT_EQ(fs::canonical(drive()), fs::canonical(StickFolder()));
    EXPECT_EQ(MountCount(), 0);
    EXPECT_TRUE(NoMountPoints(root()));
    EXPECT_FALSE(fs::exists(ControlSocket()));
    EXPECT_EQ(Shell("cat " + Drive("a.txt")).out, "hello\n");
}

class UmaskDaemonTest : public DaemonTest {
protected:
    UmaskDaemonTest() { startDriver_ = false; }
};

// What the driver makes in the model has the mode the driver gives it, whatever the umask it was
// started with: the control device stays the service's alone.
TEST_F(UmaskDaemonTest, DriverFilesKeepTheirModesUnderAnyUmask) {
    ASSERT_NO_FATAL_FAILURE(StartDriver({"/bin/sh", "-c", "umask 0 && exec \"$0\" \"$@\""}));
    PlugStick({{"a.txt", "hello\n"}});
    ASSERT_TRUE(WaitFiltered()) << LogText();
    struct Made {
        fs::path path;
        unsigned mode;
    };
    const Made made[] = {
        {root() / "kavflt", 0755},
        {root() / "kavflt" / "volumes", 0755},
        {root() / "kavflt" / "driver.lock", 0600},
        {ControlSocket(), 0600},
    };
    for (const Made& m : made) {
        SCOPED_TRACE(m.path);
        const auto mode = static_cast<unsigned>(fs::symlink_status(m.path).permissions());
        EXPECT_EQ(mode, m.mode) << std::oct << mode << " instead of " << m.mode;
    }
}

class DaemonServiceTest : public DaemonTest {
protected:
    DaemonServiceTest() { startDriver_ = false; }

    // A service a failed test left running is ended before its mounts are cleaned.
    void TearDown() override {
        plat::scm::Manager manager;
        plat::scm::Service service;
        plat::scm::ServiceStatus status;
        if (!plat::scm::Manager::Open(plat::scm::SC_MANAGER_ALL_ACCESS, manager) &&
            !plat::scm::Service::Open(manager, u"KavFlt", plat::scm::SERVICE_ALL_ACCESS, service) &&
            !service.QueryStatus(status) && status.processId != 0 &&
            status.currentState != plat::scm::SERVICE_STOPPED) {
            const pid_t pid = static_cast<pid_t>(status.processId);
            ::kill(pid, SIGTERM);
            if (!WaitUntil([&] { return ::kill(pid, 0) != 0; }, 10s)) ::kill(pid, SIGKILL);
        }
        DaemonTest::TearDown();
    }

    // Registers and starts the driver as the service "KavFlt", returning once it runs.
    void StartDriverService(plat::scm::Service& service) {
        using namespace plat::scm;
        Manager manager;
        ASSERT_EQ(Manager::Open(SC_MANAGER_ALL_ACCESS, manager), plat::ERROR_SUCCESS);
        ASSERT_EQ(Service::Create(manager, u"KavFlt", u"KavFlt", SERVICE_ALL_ACCESS,
                                  SERVICE_FILE_SYSTEM_DRIVER, SERVICE_DEMAND_START,
                                  plat::paths::ToWindows(BinDir() / "kavflt"), service),
                  plat::ERROR_SUCCESS);
        ASSERT_EQ(service.Start(), plat::ERROR_SUCCESS);
        ServiceStatus status;
        ASSERT_TRUE(WaitUntil(
            [&] { return !service.QueryStatus(status) && status.currentState == SERVICE_RUNNING; },
            10s));
    }
};

TEST_F(DaemonServiceTest, RunsAsTheServiceKavFlt) {
    using namespace plat::scm;
    Service service;
    ASSERT_NO_FATAL_FAILURE(StartDriverService(service));
    ServiceStatus status;
    EXPECT_TRUE(fs::exists(ControlSocket()));
    PlugStick({{"a.txt", "hello\n"}});
    ASSERT_TRUE(WaitFiltered());

    ASSERT_EQ(service.Control(SERVICE_CONTROL_STOP, status), plat::ERROR_SUCCESS);
    ASSERT_TRUE(WaitUntil(
        [&] { return !service.QueryStatus(status) && status.currentState == SERVICE_STOPPED; },
        15s));
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_EQ(fs::canonical(drive()), fs::canonical(StickFolder()));
    EXPECT_EQ(MountCount(), 0);
    EXPECT_FALSE(fs::exists(ControlSocket()));
}

// Stopping the whole product takes the driver down too, after its client, and gives the drives
// back their folders.
TEST_F(DaemonServiceTest, StopAllStopsTheDriverService) {
    plat::scm::Service service;
    ASSERT_NO_FATAL_FAILURE(StartDriverService(service));
    PlugStick({{"a.txt", "hello\n"}});
    ASSERT_TRUE(WaitFiltered());

    const CommandResult stop = Wardline({"service", "stop", "--all"});
    ASSERT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_NE(stop.out.find("KavFlt"), std::string::npos) << stop.out;
    plat::scm::ServiceStatus status;
    ASSERT_EQ(service.QueryStatus(status), plat::ERROR_SUCCESS);
    EXPECT_EQ(status.currentState, plat::scm::SERVICE_STOPPED);
    EXPECT_EQ(fs::canonical(drive()), fs::canonical(StickFolder()));
    EXPECT_EQ(MountCount(), 0);
}

// Descriptors of this process, taken until it has none left; the limit goes back at the end.
class DescriptorShortage {
public:
    DescriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &limit_);
        rlimit shortLimit = limit_;
        shortLimit.rlim_cur = std::min<rlim_t>(limit_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &shortLimit);
        for (int fd; (fd = ::dup(2)) >= 0;) taken_.push_back(fd);
    }
    ~DescriptorShortage() {
        for (const int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &limit_);
    }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

private:
    rlimit limit_{};
    std::vector<int> taken_;
};

// The driver asks the service manager for the service processes while it serves; a process
// out of descriptors cannot read /proc, which tells nothing about the driver's own process.
TEST_F(DaemonServiceTest, UnreadableProcessIsNotTakenForADeadService) {
    using namespace plat::scm;
    Service service;
    ASSERT_NO_FATAL_FAILURE(StartDriverService(service));
    ServiceStatus running;
    ASSERT_EQ(service.QueryStatus(running), plat::ERROR_SUCCESS);
    // The model's connection is open before the descriptors run out, as in the driver.
    ASSERT_THAT(ServiceProcessIds(), ::testing::Contains(running.processId));

    std::vector<plat::DWORD> duringShortage;
    {
        const DescriptorShortage shortage;
        ASSERT_EQ(::dup(2), -1);
        ASSERT_EQ(errno, EMFILE);
        duringShortage = ServiceProcessIds();
    }
    EXPECT_THAT(duringShortage, ::testing::Contains(running.processId));
    ServiceStatus after;
    ASSERT_EQ(service.QueryStatus(after), plat::ERROR_SUCCESS);
    EXPECT_EQ(after.currentState, SERVICE_RUNNING);
    EXPECT_EQ(after.processId, running.processId);
    EXPECT_EQ(after.win32ExitCode, 0u);
}

}  // namespace
}  // namespace daemon_test
