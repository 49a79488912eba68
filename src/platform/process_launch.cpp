#include "platform/process_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "platform/text.h"

namespace plat::process {

namespace {

bool Runnable(const std::filesystem::path& file) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(file, ignored) && ::access(file.c_str(), X_OK) == 0;
}

// A program named with a drive or a backslash is a Windows path; any other name is looked up on
// the host's PATH, as a command typed at a prompt would be.
std::optional<std::filesystem::path> ResolveProgram(std::u16string_view program) {
    if (program.empty()) return std::nullopt;
    const bool windowsPath = program.find(u'\\') != std::u16string_view::npos ||
                             (program.size() >= 2 && program[1] == u':');
    if (windowsPath) {
        std::optional<std::filesystem::path> host = paths::ToHost(program);
        if (host && Runnable(*host)) return host;
        return std::nullopt;
    }
    const std::string name = text::ToUtf8(program);
    if (name.find('/') != std::string::npos)
        return Runnable(name) ? std::optional<std::filesystem::path>(name) : std::nullopt;
    const char* searchPath = std::getenv("PATH");
    std::string_view folders = searchPath ? searchPath : "/usr/bin:/bin";
    while (!folders.empty()) {
        const size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        if (!folder.empty() && Runnable(std::filesystem::path(folder) / name))
            return std::filesystem::path(folder) / name;
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Collects the exit of a child whose owner no longer waits for it, now when it has ended, else
// on a thread of its own, so that it does not stay a zombie for the life of this process. Only
// this pid is waited for: other children's statuses stay their waiters'.
void ReapWhenEnded(pid_t pid) {
    pid_t done;
    do {
        done = ::waitpid(pid, nullptr, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != 0) return;  // collected, or no longer ours to collect
    try {
        std::thread([pid] {
            pid_t ended;
            do {
                ended = ::waitpid(pid, nullptr, 0);
            } while (ended < 0 && errno == EINTR);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the exit is collected when this process ends.
    }
}

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine) {
    std::vector<std::u16string> arguments;
    size_t i = 0;
    while (true) {
        while (i < commandLine.size() && (commandLine[i] == u' ' || commandLine[i] == u'\t')) ++i;
        if (i >= commandLine.size()) break;
        std::u16string argument;
        bool quoted = false;
        for (; i < commandLine.size(); ++i) {
            const char16_t c = commandLine[i];
            if (!quoted && (c == u' ' || c == u'\t')) break;
            if (c == u'\\' && i + 1 < commandLine.size() && commandLine[i + 1] == u'"') {
                argument += u'"';
                ++i;
            } else if (c == u'"') {
                quoted = !quoted;
            } else {
                argument += c;
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

WinError SuspendedProcess::Create(std::u16string_view commandLine, SuspendedProcess& process) {
    const std::vector<std::u16string> arguments = SplitCommandLine(commandLine);
    if (arguments.empty()) return ERROR_FILE_NOT_FOUND;
    const std::optional<std::filesystem::path> program = ResolveProgram(arguments.front());
    if (!program) return ERROR_FILE_NOT_FOUND;

    // Everything the child needs is made before the fork: after it, the child of a threaded
    // process may only read, exec and exit.
    std::vector<std::string> narrow;
    for (const std::u16string& argument : arguments) narrow.push_back(text::ToUtf8(argument));
    std::vector<char*> argv;
    for (std::string& argument : narrow) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string file = program->string();

    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return ErrorFromErrno(errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int saved = errno;
        ::close(gate[0]);
        ::close(gate[1]);
        return ErrorFromErrno(saved);
    }
    if (pid == 0) {
        ::close(gate[1]);
        char go = 0;
        ssize_t n;
        do {
            n = ::read(gate[0], &go, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) ::_exit(127);  // the parent gave up on it
        ::execv(file.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(gate[0]);
    process.pid_ = pid;
    process.resume_.reset(gate[1]);
    process.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return ERROR_SUCCESS;
}

SuspendedProcess::~SuspendedProcess() {
    if (pid_ <= 0 || reaped_) return;
    if (!resumed_) {
        resume_.reset(-1);  // the child reads the end of the gate and exits unrun
        ::waitpid(pid_, nullptr, 0);
        return;
    }
    // A resumed process that is still running is left to run; the library is not its parent
    // in any sense a Windows caller would see, but it must still collect the exit.
    ReapWhenEnded(pid_);
}

WinError SuspendedProcess::Resume() {
    if (pid_ <= 0 || resumed_) return ERROR_INVALID_HANDLE;
    const char go = 1;
    ssize_t n;
    do {
        n = ::write(resume_.get(), &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return ErrorFromErrno(errno);
    resume_.reset(-1);
    resumed_ = true;
    return ERROR_SUCCESS;
}

WinError SuspendedProcess::WaitForExitCode(DWORD timeoutMs, DWORD& exitCode) {
    if (pid_ <= 0 || reaped_) return ERROR_INVALID_HANDLE;
    if (pidfd_.get() >= 0) {
        pollfd waiting{pidfd_.get(), POLLIN, 0};
        const int timeout = timeoutMs == 0xFFFFFFFF ? -1 : static_cast<int>(timeoutMs);
        int rc;
        do {
            rc = ::poll(&waiting, 1, timeout);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return 258;  // WAIT_TIMEOUT
    }
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) return ErrorFromErrno(errno);
    reaped_ = true;
    exitCode = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                                 : static_cast<DWORD>(128 + WTERMSIG(status));
    return ERROR_SUCCESS;
}

}  // namespace plat::process
