/*
 * Forks a child to run a function, then reaps it and folds its wait status into one exit code.
 */
#include "support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

pid_t Spawn(const std::function<int()>& body) {
    const pid_t pid = fork();
    // _exit skips atexit handlers and stdio flushing in the copy.
    if (pid == 0) _exit(body());
    return pid;
}

int ExitCodeOf(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
