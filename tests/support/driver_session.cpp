/*
 * Spawns `wardline driver session` with its stdin and stdout on pipes and speaks a line protocol
 * with it: Say writes one verb line, and ReadLine buffers output in pending_ and hands back whole
 * lines until one is an outcome or the deadline passes. The destructor closes the child's input,
 * waits up to ten seconds for it to exit and kills it otherwise.
 */
#include "support/driver_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "support/command.h"
#include "support/temp_machine.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The tool's answer to every verb ends with one of these lines.
bool IsOutcome(const std::string& line) {
    // rfind at position 0 is a prefix test: "error 0x80070005" matches, "an error 0x1" does not.
    return line == "ok" || line.rfind("error 0x", 0) == 0;
}

}  // namespace

DriverSession::DriverSession() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stderr is not redirected, so the child's diagnostics reach the test's own stderr.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = (BinDir() / "wardline").string();
    std::vector<std::string> args = {program, "driver", "session"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // After a failed spawn the pipes are still kept, but Say refuses to write because pid_ is -1.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Both descriptors are set only when both pipes opened; otherwise they stay -1.
    in_ = in[1];
    out_ = out[0];
}

DriverSession::~DriverSession() {
    // Closing the input first is what ends the session; waiting before it would wait for nothing.
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
        const bool ended =
            WaitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The output is closed only after the child has ended, so its last writes do not meet a closed
    // pipe.
    if (out_ >= 0) ::close(out_);
}

std::optional<std::string> DriverSession::Say(const std::string& verb,
                                              std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || in_ < 0) return std::nullopt;
    const std::string line = verb + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Lines before the outcome are read and dropped; all share one deadline, so the whole wait is
    // bounded by `timeout`.
    for (std::string answer; ReadLine(answer, deadline);)
        if (IsOutcome(answer)) return answer;
    return std::nullopt;
}

bool DriverSession::ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Bytes after the newline stay in pending_ for the next call.
        if (const size_t end = pending_.find('\n'); end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast truncates, so less than one millisecond left counts as expired.
        if (left <= 0ms) return false;
        pollfd ready{out_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[512];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        // End of file or a read error ends the wait with no line; a partial line stays in
        // pending_.
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}
