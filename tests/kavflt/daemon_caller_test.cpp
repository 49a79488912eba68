// Who a request on a drive comes from: the process, whichever of its threads makes the call.
// The trusted processes and the service processes are known by process id, so a worker thread
// of either must be taken for its process.
#include <sqlite3.h>

#include <sys/stat.h>

#include <thread>

#include "daemon_fixture.h"
#include "platform/model/model.h"
#include "platform/process.h"
#include "platform/sqlite_stmt.h"
#include "support/child_process.h"

namespace daemon_test {
namespace {

// Bits of the exit code of a WritingProcess: which of its threads could not write.
constexpr int kMainThreadFailed = 1;
constexpr int kWorkerThreadFailed = 2;

int WriteFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const bool written = ::write(fd, "x\n", 2) == 2;
    return ::close(fd) == 0 && written ? 0 : EIO;
}

// A process that, once told to go, writes <name>-main.txt on the drive from its main thread and
// <name>-worker.txt from a second thread.
class WritingProcess {
public:
    WritingProcess(const fs::path& drive, const std::string& name) {
        int go[2];
        if (::pipe(go) != 0) return;
        const std::string main = (drive / (name + "-main.txt")).string();
        const std::string worker = (drive / (name + "-worker.txt")).string();
        pid_ = Spawn([&] {
            ::close(go[1]);
            char byte;
            if (::read(go[0], &byte, 1) != 1) return 100;
            int failed = WriteFile(main) == 0 ? 0 : kMainThreadFailed;
            int workerError = 0;
            std::thread([&] { workerError = WriteFile(worker); }).join();
            if (workerError != 0) failed |= kWorkerThreadFailed;
            return failed;
        });
        ::close(go[0]);
        go_ = go[1];
    }
    ~WritingProcess() {
        if (go_ >= 0) ::close(go_);
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ExitCodeOf(pid_);
        }
    }
    WritingProcess(const WritingProcess&) = delete;
    WritingProcess& operator=(const WritingProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Lets it write; its exit code (0 when both threads wrote).
    int Go() {
        const bool told = ::write(go_, "g", 1) == 1;
        ::close(go_);
        go_ = -1;
        waited_ = true;
        const int code = ExitCodeOf(pid_);
        return told ? code : -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool waited_ = false;
};

TEST_F(ConnectedDaemonTest, EveryThreadOfATrustedProcessIsTrusted) {
    SetAction(1);  // read-only
    WritingProcess writer(drive(), "trusted");
    ASSERT_GT(writer.pid(), 0);
    ASSERT_EQ(session_->Run("trusted-process add " + std::to_string(writer.pid())).outcome, "ok");
    EXPECT_EQ(writer.Go(), 0) << LogText();
    EXPECT_TRUE(fs::exists(StickFolder() / "trusted-main.txt"));
    EXPECT_TRUE(fs::exists(StickFolder() / "trusted-worker.txt"));

    // The same two threads of a process that is not trusted are held to the read-only drive.
    WritingProcess untrusted(drive(), "untrusted");
    ASSERT_GT(untrusted.pid(), 0);
    EXPECT_EQ(untrusted.Go(), kMainThreadFailed | kWorkerThreadFailed);
}

class ServiceCallerTest : public DaemonTest {
protected:
    ServiceCallerTest() { startDriver_ = false; }

    // Records `pid` as the process of a running service, as the service manager does.
    static void RecordAsService(pid_t pid) {
        plat::process::Identity identity;
        ASSERT_TRUE(plat::process::IdentityOf(static_cast<plat::DWORD>(pid), identity));
        const plat::WinError stored = plat::model::WithDb(true, [&](sqlite3* db) {
            plat::SqliteStmt insert(db,
                                    "INSERT INTO service_status(name_folded, state, pid, "
                                    "pid_start) VALUES('writer', 4, ?, ?)");
            insert.bind(1, static_cast<std::int64_t>(pid))
                .bind(2, static_cast<std::int64_t>(identity.startTime));
            return insert.step() == SQLITE_DONE ? plat::ERROR_SUCCESS
                                                : plat::ERROR_DATABASE_FAILURE;
        });
        ASSERT_EQ(stored, plat::ERROR_SUCCESS);
    }
};

// A service acts for the local system; so does each of its threads, and the records of their
// files name the system's account.
TEST_F(ServiceCallerTest, EveryThreadOfAServiceActsForTheSystem) {
    WritingProcess service(drive(), "service");
    ASSERT_GT(service.pid(), 0);
    // Known as a service before the driver first looks at the services.
    ASSERT_NO_FATAL_FAILURE(RecordAsService(service.pid()));
    StartDriver();
    PlugStick({});
    ASSERT_TRUE(WaitFiltered()) << LogText();
    DriverSession session(log());
    ASSERT_EQ(session.Run("set-volume-action E:\\ 4").outcome, "ok") << LogText();

    EXPECT_EQ(service.Go(), 0) << LogText();
    for (const char* name : {"E:\\service-main.txt", "E:\\service-worker.txt"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(session.WaitForRecord("written", name));
        const std::vector<TraceLine> records = session.RecordsNamed(name);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records.front().user, "NT AUTHORITY\\SYSTEM");
    }
}

}  // namespace
}  // namespace daemon_test
