// The filter driver as a real process on a temporary workstation: `kavflt --foreground`, sticks
// plugged with the wardline tool, the connected client as a `wardline driver session` fed
// through a pipe, and programs run on the drive's host path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/command.h"
#include "support/temp_machine.h"

extern char** environ;

namespace daemon_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr long kFuseSuperMagic = 0x65735546;

inline bool FuseAvailable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Starts `argv` with stdin and stdout on pipes (-1 for none) and stderr into `log`.
inline pid_t StartProcess(const std::vector<std::string>& argv, const fs::path& log, int* stdinFd,
                          int* stdoutFd) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (stdinFd && ::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (stdoutFd && ::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (stdoutFd) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!stdoutFd) posix_spawn_file_actions_adddup2(&actions, 2, 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (stdinFd) {
        ::close(in[0]);
        *stdinFd = in[1];
    }
    if (stdoutFd) {
        ::close(out[1]);
        *stdoutFd = out[0];
    }
    return pid;
}

// The exit code of `pid` once it ends within `timeout`; -1 when it does not (it is then killed).
inline int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    const bool ended =
        WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout, 10ms);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct TraceLine {
    std::string flags;  // the operations in words, "read+written"
    std::string size;
    std::string name;
    std::string user;
    std::string server;
};

// `wardline driver session`: the connected client of the control device.
class DriverSession {
public:
    struct Answer {
        std::vector<std::string> lines;  // the verb's output
        std::string outcome;             // "ok", "error 0x...", or "" when the session ended
    };

    explicit DriverSession(const fs::path& log) {
        pid_ =
            StartProcess({(BinDir() / "wardline").string(), "driver", "session"}, log, &in_, &out_);
    }
    ~DriverSession() { Close(); }
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    Answer Run(const std::string& verb) {
        Answer answer;
        const std::string line = verb + "\n";
        if (in_ < 0 || ::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return answer;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string text = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (text == "ok" || text.rfind("error 0x", 0) == 0) {
                    answer.outcome = text;
                    return answer;
                }
                answer.lines.push_back(std::move(text));
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return answer;
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return answer;
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

    // Takes what the driver buffered; records accumulate in records().
    void TakeTrace() {
        const Answer answer = Run("trace");
        EXPECT_EQ(answer.outcome, "ok");
        // The rows follow their header.
        ASSERT_FALSE(answer.lines.empty());
        EXPECT_EQ(answer.lines.front(), "SEQ\tTIME\tOPERATIONS\tSIZE\tFILE\tUSER\tSERVER\tDEVICE");
        for (std::size_t row = 1; row < answer.lines.size(); ++row) {
            const std::string& line = answer.lines[row];
            std::vector<std::string> fields;
            std::stringstream stream(line);
            for (std::string field; std::getline(stream, field, '\t');) fields.push_back(field);
            fields.resize(8);
            records_.push_back({fields[2], fields[3], fields[4], fields[5], fields[6]});
        }
    }
    // Polls the trace until a record with these flags and name came (release is asynchronous:
    // a record follows the writer's close, it does not precede its end).
    bool WaitForRecord(const std::string& flags, const std::string& name) {
        return WaitUntil(
            [&] {
                TakeTrace();
                for (const TraceLine& record : records_)
                    if (record.flags == flags && record.name == name) return true;
                return false;
            },
            5s);
    }
    const std::vector<TraceLine>& records() const { return records_; }
    std::vector<TraceLine> RecordsNamed(const std::string& name) const {
        std::vector<TraceLine> found;
        for (const TraceLine& record : records_)
            if (record.name == name) found.push_back(record);
        return found;
    }

    // Ends the input: the client closes the device. The session's exit code.
    int Close() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        int code = -1;
        if (pid_ > 0) code = WaitExit(pid_, 10s);
        pid_ = -1;
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        return code;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    std::vector<TraceLine> records_;
};

// Reads where a drive letter leads, as fast as it can, until stopped; keeps every target seen.
class LetterWatch {
public:
    explicit LetterWatch(fs::path link)
        : link_(std::move(link)), thread_([this] {
              while (!stop_.load()) {
                  std::error_code ec;
                  const fs::path target = fs::read_symlink(link_, ec);
                  if (ec) continue;
                  std::lock_guard lock(mutex_);
                  seen_.insert(target.string());
              }
          }) {}
    ~LetterWatch() { Stop(); }
    LetterWatch(const LetterWatch&) = delete;
    LetterWatch& operator=(const LetterWatch&) = delete;

    std::set<std::string> Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    const fs::path link_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<std::string> seen_;
    std::thread thread_;
};

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here";
        if (startDriver_) StartDriver();
    }

    void TearDown() override {
        StopDriver();
        // Whatever a failed test left mounted must not keep the temporary model alive.
        std::error_code ec;
        for (fs::directory_iterator it(root() / "kavflt" / "volumes", ec), end; !ec && it != end;
             it.increment(ec))
            ::umount2(it->path().c_str(), MNT_DETACH);
    }

    fs::path root() const { return machine_.root(); }
    fs::path log() const { return root().parent_path() / "test.log"; }
    fs::path drive() const { return root() / "dosdevices" / "e:"; }
    std::string Drive(const std::string& file) const { return (drive() / file).string(); }
    fs::path ControlSocket() const { return root() / "kavflt" / "control"; }

    // `launcher`, when given, runs the driver in place of its own process (prlimit ... --).
    void StartDriver(std::vector<std::string> launcher = {}) {
        launcher.push_back((BinDir() / "kavflt").string());
        launcher.push_back("--foreground");
        launcher.insert(launcher.end(), driverArgs_.begin(), driverArgs_.end());
        driver_ = StartProcess(launcher, log(), nullptr, nullptr);
        ASSERT_GT(driver_, 0);
        // The control device opens once the volumes present at the start are filtered.
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(ControlSocket()); }, 10s)) << LogText();
        if (builtInMounts_ < 0) builtInMounts_ = MountCount();
    }
    // SIGTERM, as an orderly stop; the driver's exit code.
    int StopDriver() {
        if (driver_ <= 0) return -1;
        ::kill(driver_, SIGTERM);
        const int code = WaitExit(driver_, 15s);
        driver_ = -1;
        return code;
    }
    void KillDriver() {
        ::kill(driver_, SIGKILL);
        WaitExit(driver_, 10s);
        driver_ = -1;
    }

    // Plugs a USB stick holding `files` (name, content) at E:; its instance id.
    std::string PlugStick(const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path content = root().parent_path() / ("content-" + std::to_string(plugs_++));
        fs::create_directories(content);
        for (const auto& [name, text] : files) std::ofstream(content / name) << text;
        const CommandResult plug =
            Wardline({"machine", "plug", "usb-stick", "--content", content.string()});
        EXPECT_EQ(plug.exitCode, 0) << plug.err;
        return plug.out.substr(0, plug.out.find('\n'));
    }
    bool Filtered(const fs::path& letter) const {
        struct statfs info;
        return ::statfs(letter.c_str(), &info) == 0 && info.f_type == kFuseSuperMagic;
    }
    bool Filtered() const { return Filtered(drive()); }
    bool WaitFiltered() {
        return WaitUntil([&] { return Filtered(); }, 10s);
    }

    static CommandResult Shell(const std::string& command) {
        return RunCommand("/bin/sh", {"-c", command});
    }

    std::string LogText() const {
        std::ifstream in(log());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The host path of the stick's folder in the model (media/<id>), whatever the letter leads to.
    // The stick's backing folder: media/<identity>/1 for the first volume of a stick with a
    // serial number, media/<volume> for one without.
    fs::path StickFolder() const {
        for (const auto& entry : fs::directory_iterator(root() / "media")) {
            if (!entry.is_directory() || entry.path().filename().string().starts_with("."))
                continue;
            return fs::exists(entry.path() / "1") ? entry.path() / "1" : entry.path();
        }
        return {};
    }
    // FUSE mounts of the driver under this model, as the kernel lists them.
    int MountCount() const {
        std::ifstream mounts("/proc/self/mountinfo");
        int count = 0;
        for (std::string line; std::getline(mounts, line);)
            if (line.find(" " + (root() / "kavflt").string() + "/") != std::string::npos &&
                line.find("fuse.kavflt") != std::string::npos)
                ++count;
        return count;
    }

    TempMachine machine_;
    bool startDriver_ = true;
    std::vector<std::string> driverArgs_;  // after --foreground
    int builtInMounts_ = -1;  // mounts of the workstation's own drives (an internal SATA disk)
    pid_t driver_ = -1;
    int plugs_ = 0;
};

// A daemon with a stick at E: holding a.txt ("hello\n") and its client connected.
class ConnectedDaemonTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped()) return;
        PlugStick({{"a.txt", "hello\n"}});
        ASSERT_TRUE(WaitFiltered()) << LogText();
        session_ = std::make_unique<DriverSession>(log());
        ASSERT_EQ(session_->Run("version").outcome, "ok") << LogText();
    }
    void TearDown() override {
        session_.reset();
        DaemonTest::TearDown();
    }
    void SetAction(int action) {
        ASSERT_EQ(session_->Run("set-volume-action E:\\ " + std::to_string(action)).outcome, "ok")
            << LogText();
    }

    std::unique_ptr<DriverSession> session_;
};

}  // namespace daemon_test
