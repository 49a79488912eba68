// CreateProcess with CREATE_SUSPENDED, ResumeThread and the wait for a process's exit code: a
// program started from a Windows command line that runs only once it is resumed, so that its
// process id can be handed on before it runs a single instruction of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/win_types.h"

namespace plat::process {

// The arguments of a Windows command line, split as the C run-time splits them: white space
// separates, double quotes group, a backslash escapes a quote only.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

class SuspendedProcess {
public:
    SuspendedProcess() = default;
    SuspendedProcess(SuspendedProcess&&) noexcept = default;
    SuspendedProcess& operator=(SuspendedProcess&&) noexcept = default;
    // A process never resumed is killed, so nothing runs that nobody let run.
    ~SuspendedProcess();

    // The program is the first argument: a Windows path (through the model's drives) or a name
    // looked up on the host's PATH. ERROR_FILE_NOT_FOUND when it cannot be run, and then no
    // process exists.
    static WinError Create(std::u16string_view commandLine, SuspendedProcess& process);

    DWORD processId() const { return static_cast<DWORD>(pid_); }
    WinError Resume();
    // The exit code once the process ended within `timeoutMs` (0xFFFFFFFF waits without
    // limit); WAIT_TIMEOUT (258) when it is still running.
    WinError WaitForExitCode(DWORD timeoutMs, DWORD& exitCode);

private:
    pid_t pid_ = -1;
    UniqueFd resume_;  // writing a byte lets the child run
    UniqueFd pidfd_;
    bool resumed_ = false;
    bool reaped_ = false;
};

}  // namespace plat::process
