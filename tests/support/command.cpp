/*
 * Runs programs without a shell through posix_spawn, with stdout and stderr on two close-on-exec
 * pipes that are drained together until both reach end of file, then reaps the child. Wardline
 * runs the tool found under BinDir, and WaitUntil polls a condition against a steady-clock
 * deadline.
 */
#include "support/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/temp_machine.h"

extern char** environ;

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args) {
    CommandResult result;
    int outPipe[2], errPipe[2];
    // On any pipe failure exitCode stays -1 and both outputs stay empty.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed, or the reads below never see end of file while the
    // parent still holds a writer.
    close(outPipe[1]);
    close(errPipe[1]);
    // On a failed spawn nothing is read and exitCode stays -1.
    if (spawned == 0) {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open = 2;
        // Both pipes are served in one loop so a child that fills one pipe cannot stall while the
        // other is being waited on.
        while (open > 0 && poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !fds[i].revents) continue;
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                } else {
                    // End of file or a read error retires that descriptor; poll ignores negative
                    // descriptors.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A signal-ended child gets 128 plus the signal, e.g. SIGKILL (9) gives 137.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
}

CommandResult Wardline(const std::vector<std::string>& args) {
    return RunCommand((BinDir() / "wardline").string(), args);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is checked before the deadline, so a zero timeout still gives it one try.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}
