// `wardline driver ...` run as a program against a driver served by the test: its output,
// its errors and exit codes, and the session that holds the device open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_device_fixture.h"
#include "platform/text.h"
#include "support/command.h"

// Declared so that posix_spawn can hand the test process's own environment to the spawned
// wardline.
extern char** environ;

namespace kavflt::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// `wardline driver session` with a pipe on each side: the test writes verbs and reads the
// answers line by line, waiting at most a few seconds for each.
class Session {
public:
    // Spawns `wardline driver session` with stdin read from one pipe, stdout written into another
    // and stderr truncated into errorFile. If either pipe cannot be made, it returns with pid_
    // still -1, so Started() is false and every descriptor stays -1.
    explicit Session(const std::filesystem::path& errorFile) {
        int in[2], out[2];
        // The pipes are close-on-exec so the child keeps none of the parent's ends. The dup2
        // copies onto 0 and 1 are not close-on-exec, so the child still gets its stdin and stdout.
        if (pipe2(in, O_CLOEXEC) != 0) return;
        // When the second pipe fails, the first is closed here so a failed start leaks no
        // descriptors.
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Stderr is opened by the child straight into a file. Stdout then carries only answers for
        // Run to parse, and the error text can be read back with ReadText after the session ends.
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string program = (BinDir() / "wardline").string();
        const char* argv[] = {program.c_str(), "driver", "session", nullptr};
        // On a failed spawn only pid_ is reset. The pipe ends are still stored below, so the
        // destructor closes them either way.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char**>(argv),
                        environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends. With out[1] still open here, read() could never
        // return 0 once the child exits, and ReadLine would wait out its deadline instead.
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    // Input is closed first so that a session reading stdin sees end of input. Exited() is checked
    // once without waiting, and a child still running at that moment is killed and reaped.
    ~Session() {
        EndInput();
        if (out_ >= 0) close(out_);
        if (pid_ > 0 && !Exited()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // True only when posix_spawn succeeded.
    bool Started() const { return pid_ > 0; }

    // Sends one verb and returns its output lines up to and including "ok" or "error ...";
    // empty when no such line came in time.
    std::vector<std::string> Run(const std::string& verb) {
        // Each verb goes as one newline-terminated line. A short or failed write counts as no
        // answer and returns empty.
        const std::string line = verb + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
        std::vector<std::string> lines;
        // A single 10-second deadline covers every line of one verb's answer, not each line
        // separately.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const std::string next = ReadLine(deadline);
            // An empty line means the deadline passed or the output ended. Lines already collected
            // are dropped, so a partial answer looks the same as none.
            if (next.empty()) return {};
            // ReadLine only returns lines that end in '\n', so size() - 1 always strips exactly
            // the newline.
            lines.push_back(next.substr(0, next.size() - 1));
            // rfind with position 0 is a prefix test. "error 0xC000000D" ends the answer, while
            // other output lines are collected and reading goes on.
            if (lines.back() == "ok" || lines.back().rfind("error 0x", 0) == 0) return lines;
        }
    }

    // Closing the only write end gives the session end of input, which the tests use to make it
    // exit and release the device. Setting in_ to -1 makes a second call, such as the one in the
    // destructor, do nothing.
    void EndInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // The exit code once the session has ended, or -1 when it does not end in time.
    int Wait() {
        // Polls Exited() through WaitUntil for up to 10 seconds. The exit code is cached, so
        // calling Wait again is cheap.
        if (!WaitUntil([this] { return Exited(); }, 10s)) return -1;
        return exitCode_;
    }

private:
    // Reaps the child at most once and caches its status in exitCode_, so later calls never
    // waitpid a pid that is already gone. A death by signal maps to 128 plus the signal, so
    // SIGKILL (9) gives 137.
    bool Exited() {
        if (exitCode_ >= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    // A whole line with its newline, or empty at the deadline or the end of the output.
    std::string ReadLine(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            // A single read may bring several lines. The first is returned and the rest stay in
            // buffered_ for the next call.
            if (const auto end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end + 1);
                buffered_.erase(0, end + 1);
                return line;
            }
            // The time left is recomputed on each pass, so several partial reads together never
            // run past the caller's deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{out_, POLLIN, 0};
            // No time left, a poll timeout (0) and a poll error (-1) all end the wait with an
            // empty result.
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            // A read of 0 means the child closed stdout. Any unfinished line left in buffered_ is
            // never returned.
            if (n <= 0) return {};
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // A value of -1 means not started, already closed, or, for exitCode_, not yet reaped.
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int exitCode_ = -1;
    std::string buffered_;
};

// Tab-separated header that the `trace` verb prints before its records; the record rows in
// SessionRunsVerbsOnOneOpenDevice follow this column order.
constexpr char kTraceHeader[] = "SEQ\tTIME\tOPERATIONS\tSIZE\tFILE\tUSER\tSERVER\tDEVICE";

// Runs a one-shot `wardline driver ARGS...` command and returns its exit code and output.
CommandResult Driver(std::vector<std::string> args) {
    args.insert(args.begin(), "driver");
    return Wardline(args);
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ServedDriver, VerbsNeedARunningDriver) {
    // Dropping the served driver first means wardline finds nothing to open. It must fail with
    // exit 1 and write nothing to stdout.
    server.reset();
    const CommandResult result = Driver({"version"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("wardline: the filter driver is not running"));
    EXPECT_EQ(result.out, "");
}

TEST_F(ServedDriver, VersionPrintsOnePointOne) {
    const CommandResult result = Driver({"version"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "1.1\n");
}

TEST_F(ServedDriver, VerbErrorsAndUsage) {
    ASSERT_NE(MountE(), nullptr);
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {{"set-volume-action", "E:\\", "0x03"}, 0, ""},
        {{"set-volume-action", "F:\\", "1"},
         1,
         "wardline: set-volume-action: NTSTATUS 0xC0000013 (error 21: The device is not "
         "ready.)\n"},
        {{"stop-tracing", "Z:\\"},
         1,
         "wardline: stop-tracing: NTSTATUS 0xC0000034 (error 2: The system cannot find the file "
         "specified.)\n"},
        {{"trusted-process", "remove", "77"},
         1,
         "wardline: trusted-process remove: NTSTATUS 0xC000000D (error 87: The parameter is "
         "incorrect.)\n"},
        {{"set-volume-action", "E:\\", "256"}, 2, "ACTION 256 is out of range"},
        {{"set-volume-action", "E:\\", "0x1G"}, 2, "ACTION unknown action word '0x1G'"},
        {{"set-volume-action", "E:\\", "block"},
         2,
         "ACTION unknown action word 'block': an action is allow, read-only or deny, with +trace "
         "and +white-list as needed (read-only+trace), or a number 0..255"},
        {{"default-action", "allow+deny"}, 2, "two access modes, allow and deny"},
        {{"default-action", "-1"}, 2, "ACTION unknown action word '-1'"},
        {{"trusted-process", "add", "4294967296"}, 2, "PID must be"},
        {{"trusted-process", "add"}, 2, "pid is required"},
        {{"white-list", "/nonexistent/a.txt"},
         1,
         "wardline: white-list: cannot read /nonexistent/a.txt: No such file or directory\n"},
    };
    // Exit code 1 covers failures reported by the driver and unreadable files, and their whole
    // message is compared. Exit code 2 is a refused argument, and only the part naming the problem
    // is checked.
    for (const auto& c : cases) {
        const CommandResult result = Driver(c.args);
        // Labels each case by its first and last argument, for example "set-volume-action 0x1G".
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        if (c.exitCode == 1)
            EXPECT_EQ(result.err, c.err);
        else
            EXPECT_THAT(result.err, HasSubstr(c.err));
    }
    // Only the first case succeeded, so E: still holds 0x03 (deny). None of the refused or failing
    // cases changed it.
    EXPECT_EQ(driver.FilterOf(host.volumes[u"E:\\"].volumeName)->Action(), kAccessDeny);
}

// An action in words reaches the driver as its bits, and the tool prints back what it sent in
// words and as the number; a session takes the same words.
TEST_F(ServedDriver, ActionsInWordsReachTheDriverAndArePrintedBack) {
    const auto filter = MountE();
    ASSERT_NE(filter, nullptr);
    const struct {
        std::string action;
        KavAction bits;
        std::string out;
    } cases[] = {
        {"read-only+trace", 0x05, "E: action: read-only+trace (0x05)\n"},
        {"deny+white-list", 0x0B, "E: action: deny+white-list (0x0B)\n"},
        {"6", 0x06, "E: action: 0x02+trace (0x06)\n"},
        {"0x00", 0x00, "E: action: allow (0x00)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // "E:" without a backslash is accepted, and the printed line echoes the volume as it was
        // given.
        const CommandResult result = Driver({"set-volume-action", "E:", c.action});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(filter->Action(), c.bits);
    }

    // The session writes its stderr next to the machine root; these tests do not read it.
    Session session(machine.root().parent_path() / "session.err");
    ASSERT_TRUE(session.Started());
    EXPECT_THAT(session.Run("default-action deny+trace"),
                ElementsAre("default action: deny+trace (0x07)", "ok"));
    // The default goes to volumes the driver attaches to while its client is connected.
    const auto later = driver.VolumeMounted(UsbVolume(u"g", u"G:"));
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->Action(), kAccessDeny | kActionTrace);
    // A refused action inside a session yields only the error line, with the same
    // invalid-parameter status the one-shot verbs report.
    EXPECT_THAT(session.Run("default-action deny+deny"), ElementsAre("error 0xC000000D"));
}

// The session holds the device: the driver counts as connected, traces, and refuses other
// clients, until the session's input ends.
TEST_F(ServedDriver, SessionRunsVerbsOnOneOpenDevice) {
    const auto filter = MountE();
    ASSERT_NE(filter, nullptr);
    const std::filesystem::path errors = machine.root().parent_path() / "session.err";
    Session session(errors);
    ASSERT_TRUE(session.Started());

    EXPECT_THAT(session.Run("version"), ElementsAre("1.1", "ok"));
    EXPECT_TRUE(driver.Connected());
    // USB\VID_1&PID_2\7 is the device id the trace rows below report in their DEVICE column.
    EXPECT_THAT(session.Run("set-volume-action E:\\ 0x04 --device-id USB\\VID_1&PID_2\\7"),
                ElementsAre("E:\\ action: allow+trace (0x04)", "ok"));
    EXPECT_EQ(filter->Action(), kActionTrace);
    EXPECT_THAT(session.Run("trusted-process add 42"), ElementsAre("ok"));
    // A second add of the same pid fails with 0x80000005. The stderr check at the end shows this
    // as error 234.
    EXPECT_THAT(session.Run("trusted-process add 42"), ElementsAre("error 0x80000005"));
    EXPECT_THAT(session.Run("frobnicate"), ElementsAre("error 0xC000000D"));
    // An unbalanced quote is refused before any request is sent, and stderr names the quoting
    // problem.
    EXPECT_THAT(session.Run("set-volume-action \"E:\\"), ElementsAre("error 0xC000000D"));

    // A one-shot command cannot open the device while the session holds it, and it is told why and
    // what to end.
    const CommandResult other = Driver({"version"});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_EQ(other.err,
              "wardline: cannot open \\\\.\\KavFlt (NTSTATUS 0xC0000038): another program holds "
              "the filter driver, which takes one client at a time (a 'wardline driver session' "
              "holds it until its input ends): end that program first\n");

    ReadThrough(*filter, 0x100, u"\\dir\\a.txt", 1234);
    // The tab inside this name is printed as '?', which keeps every trace row at eight
    // tab-separated columns.
    ReadThrough(*filter, 0x200, u"\\tab\there.txt", 5);
    EXPECT_THAT(session.Run("trace"),
                ElementsAre(kTraceHeader,
                            "1\t2026-12-12 10:20:30\tread\t1234\tE:\\dir\\a.txt\tCORP\\alice\tWS-7"
                            "\tUSB\\VID_1&PID_2\\7",
                            "2\t2026-12-12 10:20:30\tread\t5\tE:\\tab?here.txt\tCORP\\alice\tWS-7"
                            "\tUSB\\VID_1&PID_2\\7",
                            "ok"));
    // A second `trace` prints only the header: records handed out once are not shown again.
    EXPECT_THAT(session.Run("trace"), ElementsAre(kTraceHeader, "ok"));

    session.EndInput();
    // Once its input is closed, the session ends with exit 0, and the driver notices the
    // disconnect within five seconds.
    EXPECT_EQ(session.Wait(), 0);
    EXPECT_TRUE(WaitUntil([&] { return !driver.Connected(); }, 5s));
    // Stderr is read only after the child has exited, so the file is complete.
    const std::string stderrText = ReadText(errors);
    EXPECT_THAT(stderrText, HasSubstr("wardline: trusted-process add: NTSTATUS 0x80000005 "
                                      "(error 234: More data is available.)"));
    EXPECT_THAT(stderrText, HasSubstr("wardline: session: 'frobnicate' is not a verb: 'wardline "
                                      "driver --help' lists them\n"));
    EXPECT_THAT(stderrText, HasSubstr("wardline: session: unbalanced quotes"));
}

// The white list sent by the tool carries each file's MD5: the driver then lets the first
// write of a file by that name through only with the same first bytes.
TEST_F(ServedDriver, WhiteListSendsNamesAndDigestsThatTheDriverChecks) {
    const auto filter = MountE();
    ASSERT_NE(filter, nullptr);
    const std::filesystem::path listed = machine.root().parent_path() / "report.txt";
    const std::string content = "quarterly figures\n";
    // The listed file's bytes are what the tool digests and sends with its name.
    std::ofstream(listed) << content;

    Session session(machine.root().parent_path() / "session.err");
    ASSERT_TRUE(session.Started());
    // The path is quoted so that the session reads it as a single term.
    EXPECT_THAT(session.Run("white-list \"" + listed.string() + "\""), ElementsAre("ok"));
    EXPECT_THAT(session.Run("set-volume-action E: 0x08"),
                ElementsAre("E: action: allow+white-list (0x08)", "ok"));

    // The first write may go through only when the name and the content both match. The same name
    // in another directory passes, the same name with other bytes is denied, and the same bytes
    // under another name are denied.
    const struct {
        std::uint64_t key;
        std::u16string name;
        std::string data;
        NTSTATUS status;
    } writes[] = {
        {0x100, u"\\backup\\report.txt", content, STATUS_SUCCESS},
        {0x200, u"\\report.txt", "other figures\n", STATUS_ACCESS_DENIED},
        {0x300, u"\\summary.txt", content, STATUS_ACCESS_DENIED},
    };
    for (const auto& w : writes) {
        CreateRequest request;
        request.fileKey = w.key;
        request.name = w.name;
        request.desiredAccess = FILE_WRITE_DATA;
        request.disposition = FILE_OPEN_IF;
        request.caller = {4100, 1000, kLogon};
        // The open itself is admitted in every case; the white-list check falls on the write.
        ASSERT_EQ(filter->AdmitCreate(request).status, STATUS_SUCCESS);
        filter->Opened(request);
        EXPECT_EQ(
            filter->Write(w.key, request.caller,
                          reinterpret_cast<const std::uint8_t*>(w.data.data()), w.data.size(), 0),
            w.status)
            << plat::text::ToUtf8(w.name);
    }

    // No files clears the list: writes are no longer checked.
    EXPECT_THAT(session.Run("white-list"), ElementsAre("ok"));
    // This key and file were never opened before, and the write passes now that the list is empty.
    CreateRequest request;
    request.fileKey = 0x400;
    request.name = u"\\summary.txt";
    request.desiredAccess = FILE_WRITE_DATA;
    request.caller = {4100, 1000, kLogon};
    filter->AdmitCreate(request);
    filter->Opened(request);
    EXPECT_EQ(
        filter->Write(0x400, request.caller, reinterpret_cast<const std::uint8_t*>("x"), 1, 0),
        STATUS_SUCCESS);
}

// A session whose driver goes away says so and ends, rather than answering from nothing.
TEST_F(ServedDriver, SessionEndsWhenTheDriverGoes) {
    Session session(machine.root().parent_path() / "session.err");
    ASSERT_TRUE(session.Started());
    EXPECT_THAT(session.Run("version"), ElementsAre("1.1", "ok"));
    // Stopping the served driver while the session holds it open.
    server.reset();
    // The next verb is answered with 0xC000009D, and the session then exits with code 1.
    EXPECT_THAT(session.Run("version"), ElementsAre("error 0xC000009D"));
    EXPECT_EQ(session.Wait(), 1);
}

}  // namespace
}  // namespace kavflt::testing
