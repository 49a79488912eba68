/*
 * Tests plat::process against real Linux processes: the snapshot, identities made of an id and a
 * start time, module lists in drive-letter paths, ShortPath, thread ids, and ProcessHandle waits
 * and termination. Most tests fork a Child, a copy of the test binary that blocks on a pipe until
 * released. This lets a test look at it while it runs, after it ended but before it is reaped, and
 * after it is reaped. Tests that need files on the model's C: drive use a TempMachine fixture. The
 * last test execs a copied program from there to check how a foreign image is named, listed and
 * ended.
 */
#include "platform/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "support/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using plat::DWORD;
using plat::process::ProcessEntry;
using plat::process::ProcessHandle;

// Upper bound for waits on a process or thread that should finish promptly.
constexpr DWORD kPatienceMs = 10'000;

// Takes a fresh snapshot on each call, so a process that ended between calls is missing from the
// next result.
std::optional<ProcessEntry> FindInSnapshot(DWORD processId) {
    std::vector<ProcessEntry> processes;
    EXPECT_EQ(plat::process::Snapshot(processes), plat::ERROR_SUCCESS);
    for (const ProcessEntry& entry : processes) {
        if (entry.processId == processId) return entry;
    }
    return std::nullopt;
}

std::vector<std::u16string> ModulesOf(DWORD processId) {
    std::vector<std::u16string> modules;
    EXPECT_EQ(plat::process::Modules(processId, modules), plat::ERROR_SUCCESS);
    return modules;
}

// Copies the last path component into a string that outlives the view FileName returns.
std::u16string FileNameOf(std::u16string_view windowsPath) {
    return std::u16string(plat::paths::FileName(windowsPath));
}

// A forked copy of the test process that does nothing until it is released, so a test can look
// at it while it runs, after it ended (a zombie) and after it was reaped.
class Child {
public:
    // `comm` renames the child's thread as the kernel shows it in /proc/<pid>/stat.
    explicit Child(const char* comm = nullptr) {
        // ready tells the parent the child is set up; release is held open by the parent, and its
        // closing is what lets the child end.
        int ready[2], release[2];
        // On failure no child is forked and pid_ stays -1, which the destructor skips.
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end, or the read below would never see
            // end-of-file when the parent closes its copy.
            close(release[1]);
            // Set before signalling ready, so the parent never sees the old name.
            if (comm) prctl(PR_SET_NAME, comm);
            char byte = 1;
            // _exit skips the atexit handlers and static destructors that the forked copy
            // inherited from the test process.
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            // read returns 0 at end-of-file once every write end is closed; only EINTR makes it
            // retry.
            while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        releaseFd_ = release[1];
        char byte;
        // Blocks until the child has written, so the child exists and carries its name when the
        // constructor returns; end-of-file also ends the wait.
        while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(ready[0]);
    }
    ~Child() {
        // Releases first so that the child can end and waitpid does not block forever.
        Release();
        // Reaps the child unless a test already did, so no zombie is left behind.
        if (pid_ > 0 && !reaped_) waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    DWORD pid() const { return static_cast<DWORD>(pid_); }
    // Lets the child end.
    void Release() {
        if (releaseFd_ >= 0) close(releaseFd_);
        releaseFd_ = -1;
    }
    // Waits until the child has ended without reaping it: it stays a zombie.
    bool WaitEnded() {
        siginfo_t info{};
        // WNOWAIT leaves the child waitable, so it stays a zombie and a later Reap or the
        // destructor still collects it.
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
    }
    // Records whether this call collected the child, so the destructor does not wait for it again.
    void Reap() { reaped_ = waitpid(pid_, nullptr, 0) == pid_; }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool reaped_ = false;
};

// The id of a process that existed a moment ago and is gone.
DWORD EndedProcessId() {
    // Release followed by Reap means the process is fully gone by the time its id is returned.
    Child child;
    child.Release();
    child.Reap();
    return child.pid();
}

TEST(SnapshotTest, ListsThisProcessUnderItsExecutableName) {
    const auto self = FindInSnapshot(plat::process::CurrentProcessId());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->exeFile, u"platform_tests");
    // The snapshot's parent id must match what the kernel reports through getppid.
    EXPECT_EQ(self->parentProcessId, static_cast<DWORD>(getppid()));
    EXPECT_EQ(plat::process::CurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST(SnapshotTest, AChildIsListedWhileItRunsAndNotOnceItEnded) {
    // Spaces and parentheses in the kernel's name of the process must not shift the fields
    // that follow it.
    Child child("a) b (c) d");
    // The name set with prctl is 10 bytes, under the kernel's 15-byte limit for it, so it reaches
    // /proc/<pid>/stat whole.
    plat::process::Identity running;
    ASSERT_TRUE(plat::process::IdentityOf(child.pid(), running));
    const auto listed = FindInSnapshot(child.pid());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->parentProcessId, plat::process::CurrentProcessId());
    // The forked child runs the same executable, so it is listed under the test binary's name even
    // though its kernel name differs.
    EXPECT_EQ(listed->exeFile, u"platform_tests");
    EXPECT_TRUE(plat::process::IsAlive(running));

    child.Release();
    // Ended but not reaped: every query below must already treat the zombie as gone.
    ASSERT_TRUE(child.WaitEnded());
    EXPECT_FALSE(FindInSnapshot(child.pid()).has_value()) << "a zombie is no process";
    EXPECT_FALSE(plat::process::IsAlive(running));
    plat::process::Identity ended;
    EXPECT_FALSE(plat::process::IdentityOf(child.pid(), ended));
    std::vector<std::u16string> modules;
    // An ended process gets ERROR_INVALID_PARAMETER here, unlike the ERROR_ACCESS_DENIED given for
    // a kernel thread further down.
    EXPECT_EQ(plat::process::Modules(child.pid(), modules), plat::ERROR_INVALID_PARAMETER);

    child.Reap();
    // Reaping changes nothing visible: the process is still absent, and the identity still reads
    // as dead.
    EXPECT_FALSE(FindInSnapshot(child.pid()).has_value());
    EXPECT_FALSE(plat::process::IsAlive(running));
}

// Clock ticks since boot, the unit of a process's start time.
double UptimeTicks() {
    // /proc/uptime starts with seconds since boot, e.g. 1234.56; at a tick rate of 100 that is
    // 123456 ticks, the unit that start times are compared in.
    std::ifstream uptime("/proc/uptime");
    double seconds = 0;
    uptime >> seconds;
    return seconds * static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(IdentityTest, IsTheStartTimeThatOnlyAnotherProcessOnTheSameIdChanges) {
    plat::process::Identity self;
    ASSERT_TRUE(plat::process::IdentityOf(plat::process::CurrentProcessId(), self));
    EXPECT_EQ(self.processId, plat::process::CurrentProcessId());
    // What a recycled id looks like: the id is in use, by a process that started at another time.
    EXPECT_FALSE(plat::process::IsAlive({self.processId, self.startTime + 1}));
    EXPECT_FALSE(plat::process::IsAlive({self.processId, self.startTime - 1}));

    // Nothing the process does while it runs changes its identity.
    constexpr size_t kSize = 64 << 20;
    void* memory = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    std::fill_n(static_cast<char*>(memory), kSize, 1);
    EXPECT_TRUE(plat::process::IsAlive(self));
    munmap(memory, kSize);

    // before and after bracket the fork, with one tick of slack on each side in the checks below.
    const double before = UptimeTicks();
    Child child;
    const double after = UptimeTicks();
    plat::process::Identity started;
    ASSERT_TRUE(plat::process::IdentityOf(child.pid(), started));
    EXPECT_GE(static_cast<double>(started.startTime), before - 1);
    EXPECT_LE(static_cast<double>(started.startTime), after + 1);
}

TEST(SnapshotTest, AProcessWithoutAReadableExecutableIsListedByItsKernelName) {
    // Kernel threads have no executable at all.
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only the numeric entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        // A kernel thread is taken to be a process whose exe link fails with ENOENT; a readable
        // link or any other error, such as permission denied, skips the entry.
        if (!fs::read_symlink(it->path() / "exe", linkError).empty() ||
            linkError.value() != ENOENT) {
            continue;
        }
        std::ifstream commFile(it->path() / "comm");
        std::string comm;
        if (!std::getline(commFile, comm)) continue;
        const DWORD pid = static_cast<DWORD>(std::stoul(name));
        const auto listed = FindInSnapshot(pid);
        if (!listed) continue;  // ended meanwhile
        EXPECT_EQ(listed->exeFile, plat::text::ToUtf16(comm));
        std::vector<std::u16string> modules;
        // A kernel thread has no modules, and Modules reports it with ERROR_ACCESS_DENIED rather
        // than treating the id as invalid.
        EXPECT_EQ(plat::process::Modules(pid, modules), plat::ERROR_ACCESS_DENIED);
        // One kernel thread is enough.
        return;
    }
    // Reached only when no entry qualified; the test is then skipped rather than failed.
    GTEST_SKIP() << "no kernel thread is visible here";
}

class ModulesTest : public testing::Test {
protected:
    TempMachine machine_;
};

TEST_F(ModulesTest, TheExecutableComesFirstThenEachLibraryOnce) {
    // A data file mapped by the process is no module, even inside the model's drive.
    const fs::path data = machine_.driveC() / "data.bin";
    std::ofstream(data) << "not an image";
    const int fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* mapping = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays after the descriptor is closed, so the file is still mapped during the
    // Modules call.
    close(fd);
    ASSERT_NE(mapping, MAP_FAILED);

    std::u16string executable;
    ASSERT_EQ(plat::process::CurrentExecutablePath(executable), plat::ERROR_SUCCESS);
    // The executable lies outside the model's drive and is shown on Z:.
    EXPECT_EQ(executable.substr(0, 3), u"Z:\\");
    EXPECT_EQ(FileNameOf(executable), u"platform_tests");
    const auto host = plat::paths::ToHost(executable);
    ASSERT_TRUE(host.has_value());
    // ToHost maps the drive path back, and equivalent compares the two by file identity, not by
    // text.
    EXPECT_TRUE(fs::equivalent(*host, "/proc/self/exe"));

    const auto modules = ModulesOf(plat::process::CurrentProcessId());
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules.front(), executable);
    // Each module must appear once, however many mappings it has.
    EXPECT_EQ(std::set(modules.begin(), modules.end()).size(), modules.size()) << "duplicates";
    EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [](const std::u16string& path) {
        return FileNameOf(path).starts_with(u"libc.so");
    }));
    for (const auto& module : modules) {
        EXPECT_NE(FileNameOf(module), u"data.bin");
        // Each entry must be in drive form: a letter, a colon and a backslash.
        EXPECT_TRUE(module.size() > 3 && module[1] == u':' && module[2] == u'\\')
            << plat::text::ToUtf8(module);
    }
    munmap(mapping, 4096);
}

TEST_F(ModulesTest, ALibraryLoadedFromTheModelDriveHasItsDrivePath) {
    Dl_info libm;
    // dladdr of cos gives the file of the math library already loaded; that file is then copied
    // under a new name into the model drive.
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "cos"), &libm), 0);
    const fs::path folder = machine_.driveC() / "Program Files" / "Kestrova" / "QOR";
    fs::create_directories(folder);
    fs::copy_file(libm.dli_fname, folder / "QORTest.dll");
    // RTLD_LOCAL keeps the copy's symbols out of the global scope, so dlsym on this handle finds
    // cos inside the copy, not in the libm already loaded.
    void* library = dlopen((folder / "QORTest.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const std::u16string expected = u"C:\\Program Files\\Kestrova\\QOR\\QORTest.dll";

    std::u16string path;
    EXPECT_EQ(plat::process::ModulePathOf(dlsym(library, "cos"), path), plat::ERROR_SUCCESS);
    EXPECT_EQ(path, expected);
    const auto modules = ModulesOf(plat::process::CurrentProcessId());
    // The copy also appears in the module list, under the same drive path.
    EXPECT_NE(std::find(modules.begin(), modules.end(), expected), modules.end());
    dlclose(library);
}

TEST_F(ModulesTest, ModulePathOfNamesTheModuleThatHoldsTheAddress) {
    std::u16string executable;
    ASSERT_EQ(plat::process::CurrentExecutablePath(executable), plat::ERROR_SUCCESS);
    const int onTheStack = 0;
    struct Case {
        const char* name;
        const void* address;
        plat::WinError error;
        std::u16string fileNamePrefix;
    };
    // The two failing cases hold addresses that lie in no module: stack memory and null.
    const Case cases[] = {
        {"code of the executable", reinterpret_cast<const void*>(&FindInSnapshot),
         plat::ERROR_SUCCESS, u"platform_tests"},
        {"code of the C library", dlsym(RTLD_DEFAULT, "getpid"), plat::ERROR_SUCCESS, u"libc.so"},
        {"a stack variable", &onTheStack, plat::ERROR_INVALID_PARAMETER, u""},
        {"null", nullptr, plat::ERROR_INVALID_PARAMETER, u""},
    };
    for (const Case& c : cases) {
        std::u16string path;
        EXPECT_EQ(plat::process::ModulePathOf(c.address, path), c.error) << c.name;
        if (c.error != plat::ERROR_SUCCESS) continue;
        EXPECT_TRUE(FileNameOf(path).starts_with(c.fileNamePrefix)) << c.name;
        // For the executable, the full path must match CurrentExecutablePath, not just its file
        // name.
        if (c.fileNamePrefix == u"platform_tests") {
            EXPECT_EQ(path, executable);
        }
    }
}

TEST(ModulesFailureTest, AnEndedProcessHasNoModules) {
    // Pre-filled to show that a failed call empties the output.
    std::vector<std::u16string> modules{u"stale"};
    EXPECT_EQ(plat::process::Modules(EndedProcessId(), modules), plat::ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(modules.empty());
    // Id 0 is rejected too.
    EXPECT_EQ(plat::process::Modules(0, modules), plat::ERROR_INVALID_PARAMETER);
}

class ShortPathTest : public testing::Test {
protected:
    TempMachine machine_;
};

TEST_F(ShortPathTest, IsTheLongPathWhenItExists) {
    fs::create_directories(machine_.driveC() / "Program Files" / "Kestrova" / "QOR");
    // The content does not matter; the file only has to exist.
    std::ofstream(machine_.driveC() / "Program Files" / "Kestrova" / "QOR" / "fenwatch.exe")
        << "MZ";
    struct Case {
        std::u16string path;
        plat::WinError error;
    };
    const Case cases[] = {
        {u"C:\\Program Files\\Kestrova\\QOR\\fenwatch.exe", plat::ERROR_SUCCESS},
        {u"c:\\PROGRAM FILES\\kestrova\\qor\\FENWATCH.EXE", plat::ERROR_SUCCESS},
        {u"C:\\Program Files\\Kestrova\\QOR", plat::ERROR_SUCCESS},
        {u"C:\\Program Files\\Kestrova\\QOR\\missing.exe", plat::ERROR_FILE_NOT_FOUND},
        {u"C:\\Missing\\fenwatch.exe", plat::ERROR_FILE_NOT_FOUND},
        {u"Q:\\fenwatch.exe", plat::ERROR_FILE_NOT_FOUND},
        {u"\\\\server\\share\\fenwatch.exe", plat::ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Seeded so that a failing call can be seen to leave the output unchanged.
        std::u16string shortPath = u"untouched";
        EXPECT_EQ(plat::process::ShortPath(c.path, shortPath), c.error)
            << plat::text::ToUtf8(c.path);
        // On success the result is the input as written, e.g. the lower-case spelling of the
        // second case, not the spelling on disk; a folder works like a file, while a missing file,
        // a missing folder, the unknown drive Q: and a UNC path all fail.
        EXPECT_EQ(shortPath, c.error == plat::ERROR_SUCCESS ? c.path : u"untouched");
    }
}

TEST(ThreadIdTest, EachThreadHasItsOwnIdInTheSameProcess) {
    const DWORD mainThread = plat::process::CurrentThreadId();
    DWORD otherThread = 0, otherProcess = 0;
    std::thread([&] {
        otherThread = plat::process::CurrentThreadId();
        otherProcess = plat::process::CurrentProcessId();
    }).join();
    EXPECT_NE(otherThread, 0u);
    EXPECT_NE(otherThread, mainThread);
    EXPECT_EQ(otherProcess, plat::process::CurrentProcessId());
    // The first thread of a process carries the process's id.
    EXPECT_EQ(mainThread, plat::process::CurrentProcessId());
}

TEST(ProcessHandleTest, AnEndedProcessIsSignalledAlongsideAnEvent) {
    Child child;
    plat::WinError error = plat::ERROR_GEN_FAILURE;
    auto process = ProcessHandle::Open(child.pid(), error);
    ASSERT_EQ(error, plat::ERROR_SUCCESS);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->processId(), child.pid());
    plat::sync::Event event(false, false);
    // Index 0 is the event and index 1 the process; WaitForAny returns WAIT_OBJECT_0 plus the
    // index of the signalled object.
    plat::sync::Waitable* const objects[] = {&event, process.get()};

    // A zero timeout only polls: neither object is signalled while the child is blocked.
    EXPECT_EQ(plat::sync::WaitForAny(objects, 0), plat::sync::WAIT_TIMEOUT);
    DWORD result = plat::sync::WAIT_FAILED;
    // Started before the release, so the wait really blocks and is woken by the process ending.
    std::thread waiter([&] { result = plat::sync::WaitForAny(objects, kPatienceMs); });
    child.Release();
    waiter.join();
    EXPECT_EQ(result, plat::sync::WAIT_OBJECT_0 + 1);
    // An ended process stays signalled, but a signalled event with a lower index comes first.
    EXPECT_EQ(plat::sync::WaitForAny(objects, 0), plat::sync::WAIT_OBJECT_0 + 1);
    event.Set();
    EXPECT_EQ(plat::sync::WaitForAny(objects, 0), plat::sync::WAIT_OBJECT_0);
    // Terminating a process that already ended fails as it does on Windows, reaped or not.
    EXPECT_EQ(process->Terminate(), plat::ERROR_ACCESS_DENIED);
    child.Reap();
    EXPECT_EQ(process->Terminate(), plat::ERROR_ACCESS_DENIED);
    // The handle stays signalled after the reap as well.
    EXPECT_EQ(plat::sync::WaitForOne(*process, 0), plat::sync::WAIT_OBJECT_0);
}

TEST(ProcessHandleTest, OpeningSomethingThatIsNoProcessFails) {
    // A thread's id is no process id, although the kernel numbers both alike.
    std::promise<DWORD> threadId;
    std::promise<void> finish;
    // The thread publishes its id and then waits on finish, so the id belongs to a live thread
    // while Open is tried.
    std::thread thread([&] {
        threadId.set_value(plat::process::CurrentThreadId());
        finish.get_future().wait();
    });
    // An ended process, id 0 and a live thread's id must all fail the same way.
    const DWORD cases[] = {EndedProcessId(), 0, threadId.get_future().get()};
    for (DWORD id : cases) {
        plat::WinError error = plat::ERROR_SUCCESS;
        EXPECT_EQ(ProcessHandle::Open(id, error), nullptr) << id;
        EXPECT_EQ(error, plat::ERROR_INVALID_PARAMETER) << id;
    }
    finish.set_value();
    thread.join();
}

class RunningImageTest : public testing::Test {
protected:
    TempMachine machine_;
};

// The guard is found by its image: a program started from the model's drive shows its name and
// drive path, and can be ended through its handle.
TEST_F(RunningImageTest, AProgramStartedFromTheModelDriveIsFoundAndTerminated) {
    const fs::path folder = machine_.driveC() / "Program Files" / "Kestrova" / "QOR";
    fs::create_directories(folder);
    const fs::path image = folder / "fenwatch.exe";
    // A copy of /bin/sleep under a Windows-style name, so the snapshot and Modules see an image on
    // the model drive.
    fs::copy_file("/bin/sleep", image);
    int execStatus[2];
    ASSERT_EQ(pipe2(execStatus, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // argv[0] is the image name, and the 600-second sleep keeps the program running through
        // the test.
        execl(image.c_str(), "fenwatch.exe", "600", nullptr);
        const int err = errno;
        // Reached only when exec failed; the errno goes back to the parent through the pipe.
        if (write(execStatus[1], &err, sizeof err) < 0) _exit(126);
        _exit(127);
    }
    // The parent's write end must be closed, or the read below would block even after a successful
    // exec.
    close(execStatus[1]);
    // Ends the program should the test stop early.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid <= 0) return;
            // SIGKILL followed by waitpid, so an early return leaves neither a running program nor
            // a zombie.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    int execError = 0;
    // The pipe closes on exec, or carries the reason it failed.
    const ssize_t n = read(execStatus[0], &execError, sizeof execError);
    close(execStatus[0]);
    // n is 0 only when exec closed the pipe; any bytes mean exec failed.
    ASSERT_EQ(n, 0) << "exec failed: " << execError;
    const DWORD processId = static_cast<DWORD>(pid);
    const std::u16string expected = u"C:\\Program Files\\Kestrova\\QOR\\fenwatch.exe";

    const auto listed = FindInSnapshot(processId);
    ASSERT_TRUE(listed.has_value());
    // exeFile is the image's file name, unlike the full drive path that Modules gives.
    EXPECT_EQ(listed->exeFile, u"fenwatch.exe");
    const auto modules = ModulesOf(processId);
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules.front(), expected);
    std::u16string shortPath;
    // The path exists, so ShortPath returns it unchanged.
    EXPECT_EQ(plat::process::ShortPath(modules.front(), shortPath), plat::ERROR_SUCCESS);
    EXPECT_EQ(shortPath, expected);

    plat::WinError error = plat::ERROR_GEN_FAILURE;
    auto process = ProcessHandle::Open(processId, error);
    ASSERT_NE(process, nullptr);
    // Still sleeping, so the handle is not yet signalled.
    EXPECT_EQ(plat::sync::WaitForOne(*process, 0), plat::sync::WAIT_TIMEOUT);
    EXPECT_EQ(process->Terminate(), plat::ERROR_SUCCESS);
    EXPECT_EQ(plat::sync::WaitForOne(*process, kPatienceMs), plat::sync::WAIT_OBJECT_0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Cleared after the reap so the Reaper does not signal or wait for an id that no longer
    // belongs to this child.
    reaper.pid = 0;
    // Terminate must have ended the program with SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
