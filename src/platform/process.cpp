#include "platform/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/paths.h"
#include "platform/text.h"

namespace plat::process {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string ProcPath(DWORD processId, const char* leaf) {
    return "/proc/" + std::to_string(processId) + "/" + leaf;
}

// Reads a whole /proc file (their sizes are not known in advance); false with errno set.
bool ReadProcFile(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    content.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return n == 0;
        }
    }
}

// The kernel marks the target of a link to an unlinked file with a suffix; the path before it
// is still the file's name.
std::string WithoutDeletedMark(std::string path) {
    if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
    return path;
}

// The executable's host path; false with errno set (EACCES: not ours to read, ENOENT: gone or
// a kernel thread, which has no executable).
bool ExecutableOf(const std::string& exeLink, std::string& path) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(exeLink, ec);
    if (ec) {
        errno = ec.value();
        return false;
    }
    path = WithoutDeletedMark(target.string());
    return true;
}

struct StatFields {
    char state = 0;
    DWORD parentProcessId = 0;
    std::uint64_t startTime = 0;
};

std::string_view NextField(std::string_view& rest) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// /proc/<pid>/stat: "pid (comm) state ppid ...". The name may hold spaces and parentheses, so
// the fields are counted from the last ')'; the start time is field 22 of the line. False with
// errno set: ENOENT or ESRCH when there is no such process.
bool ReadStat(DWORD processId, StatFields& stat) {
    std::string content;
    if (!ReadProcFile(ProcPath(processId, "stat"), content)) return false;
    errno = EPROTO;  // for a line not laid out as above
    const size_t close = content.rfind(')');
    if (close == std::string::npos) return false;
    std::string_view rest = std::string_view(content).substr(close + 1);
    const std::string_view state = NextField(rest);
    if (state.size() != 1 || !ParseNumber(NextField(rest), stat.parentProcessId)) return false;
    stat.state = state[0];
    for (int field = 5; field < 22; ++field) NextField(rest);
    return ParseNumber(NextField(rest), stat.startTime);
}

// A zombie has ended and is only waiting for its parent; Windows shows no such process.
bool HasEnded(char state) {
    return state == 'Z' || state == 'X';
}

bool ProcessIdOf(std::string_view name, DWORD& processId) {
    return ParseNumber(name, processId) && processId != 0;
}

// Each file-backed mapping of /proc/<pid>/maps: "start-end perms offset dev inode   path".
// Returns false with errno set when the file cannot be read.
template <typename Visit>
bool ForEachMapping(const std::string& mapsPath, Visit visit) {
    std::string content;
    if (!ReadProcFile(mapsPath, content)) return false;
    std::string_view rest = content;
    while (!rest.empty()) {
        const size_t eol = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(std::min(eol + 1, rest.size()));
        const std::string_view range = NextField(line);
        const std::string_view perms = NextField(line);
        for (int field = 0; field < 3; ++field) NextField(line);  // offset, device, inode
        const size_t pathStart = line.find_first_not_of(' ');
        // Anonymous memory, [heap], [stack], [vdso] ... have no file.
        if (pathStart == std::string_view::npos || line[pathStart] != '/') continue;
        const size_t dash = range.find('-');
        if (dash == std::string_view::npos) continue;
        std::uintptr_t start, end;
        if (std::from_chars(range.data(), range.data() + dash, start, 16).ec != std::errc() ||
            std::from_chars(range.data() + dash + 1, range.data() + range.size(), end, 16).ec !=
                std::errc()) {
            continue;
        }
        if (!visit(start, end, perms, WithoutDeletedMark(std::string(line.substr(pathStart))))) {
            break;
        }
    }
    return true;
}

}  // namespace

WinError Snapshot(std::vector<ProcessEntry>& processes) {
    processes.clear();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        DWORD processId;
        if (!ProcessIdOf(it->path().filename().string(), processId)) continue;
        StatFields stat;
        // A process that ends while the list is taken is left out.
        if (!ReadStat(processId, stat) || HasEnded(stat.state)) continue;
        std::string name;
        std::string exe;
        if (ExecutableOf(ProcPath(processId, "exe"), exe)) {
            name = fs::path(exe).filename().string();
        } else if (ReadProcFile(ProcPath(processId, "comm"), name)) {
            if (name.ends_with('\n')) name.pop_back();
        } else {
            continue;
        }
        processes.push_back({processId, stat.parentProcessId, text::ToUtf16(name)});
    }
    return ec ? ErrorFromErrno(ec.value()) : ERROR_SUCCESS;
}

WinError Modules(DWORD processId, std::vector<std::u16string>& modulePaths) {
    modulePaths.clear();
    StatFields stat;
    if (processId == 0 || !ReadStat(processId, stat) || HasEnded(stat.state)) {
        return ERROR_INVALID_PARAMETER;
    }
    // Either read fails with ENOENT for a process that just ended and for a kernel thread,
    // which stays listable in a snapshot but has no modules to show.
    const auto failure = [processId](int err) {
        StatFields now;
        if (err == ENOENT && (!ReadStat(processId, now) || HasEnded(now.state))) {
            return ERROR_INVALID_PARAMETER;
        }
        return ERROR_ACCESS_DENIED;
    };
    std::string exe;
    if (!ExecutableOf(ProcPath(processId, "exe"), exe)) return failure(errno);
    std::vector<std::string> libraries;
    std::unordered_set<std::string> seen{exe};
    // Images are the files mapped executable; data files a process maps (the locale archive,
    // databases) are not modules.
    const bool read = ForEachMapping(
        ProcPath(processId, "maps"),
        [&](std::uintptr_t, std::uintptr_t, std::string_view perms, std::string path) {
            if (perms.find('x') != std::string_view::npos && seen.insert(path).second) {
                libraries.push_back(std::move(path));
            }
            return true;
        });
    if (!read) return failure(errno);
    modulePaths.push_back(paths::ToWindows(exe));
    for (const std::string& library : libraries) modulePaths.push_back(paths::ToWindows(library));
    return ERROR_SUCCESS;
}

WinError CurrentExecutablePath(std::u16string& path) {
    std::string exe;
    if (!ExecutableOf("/proc/self/exe", exe)) return ErrorFromErrno(errno);
    path = paths::ToWindows(exe);
    return ERROR_SUCCESS;
}

// dladdr names the main program by argv[0] and a library by the text it was opened with, both
// possibly relative; the kernel's mapping of the module's first page gives its real path.
WinError ModulePathOf(const void* address, std::u16string& path) {
    Dl_info info;
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fbase) {
        return ERROR_INVALID_PARAMETER;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    std::string found;
    const bool read = ForEachMapping(
        "/proc/self/maps",
        [&](std::uintptr_t start, std::uintptr_t end, std::string_view, std::string file) {
            if (base < start || base >= end) return true;
            found = std::move(file);
            return false;
        });
    if (!read) return ErrorFromErrno(errno);
    if (found.empty()) return ERROR_INVALID_PARAMETER;
    path = paths::ToWindows(found);
    return ERROR_SUCCESS;
}

WinError ShortPath(std::u16string_view longPath, std::u16string& shortPath) {
    const auto host = paths::ToHost(longPath);
    std::error_code ec;
    if (!host || !fs::exists(*host, ec)) return ERROR_FILE_NOT_FOUND;
    shortPath.assign(longPath);
    return ERROR_SUCCESS;
}

DWORD CurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

DWORD CurrentThreadId() {
    return static_cast<DWORD>(::gettid());
}

bool IdentityOf(DWORD processId, Identity& identity) {
    StatFields stat;
    if (processId == 0 || !ReadStat(processId, stat) || HasEnded(stat.state)) return false;
    identity = Identity{processId, stat.startTime};
    return true;
}

WinError CheckAlive(const Identity& identity, bool& alive) {
    alive = false;
    if (identity.processId == 0) return ERROR_SUCCESS;
    StatFields stat;
    if (!ReadStat(identity.processId, stat)) {
        // A process reaped while its file was read answers ESRCH.
        return errno == ENOENT || errno == ESRCH ? ERROR_SUCCESS : ErrorFromErrno(errno);
    }
    alive = !HasEnded(stat.state) && stat.startTime == identity.startTime;
    return ERROR_SUCCESS;
}

bool IsAlive(const Identity& identity) {
    bool alive = false;
    return CheckAlive(identity, alive) != ERROR_SUCCESS || alive;
}

std::unique_ptr<ProcessHandle> ProcessHandle::Open(DWORD processId, WinError& error) {
    const auto fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
    if (fd < 0) {
        // No such process (ESRCH), or an id that names none: 0 (EINVAL), a thread other than
        // the first of its process (EINVAL, or ENOENT on newer kernels).
        error = errno == ESRCH || errno == EINVAL || errno == ENOENT ? ERROR_INVALID_PARAMETER
                                                                     : ErrorFromErrno(errno);
        return nullptr;
    }
    error = ERROR_SUCCESS;
    return std::unique_ptr<ProcessHandle>(new ProcessHandle(fd, processId));
}

ProcessHandle::~ProcessHandle() = default;

WinError ProcessHandle::Terminate() {
    // An ended process cannot be terminated any more; Windows answers access denied. Its
    // pidfd is readable from the moment it ended, before the parent reaps it.
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return ERROR_ACCESS_DENIED;
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) == 0) return ERROR_SUCCESS;
    return errno == ESRCH ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
}

bool OriginOf(DWORD processId, Origin& origin) {
    std::ifstream status("/proc/" + std::to_string(processId) + "/status");
    bool haveUser = false, haveParent = false;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) {
            origin.userId = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
            haveUser = true;
        } else if (line.starts_with("PPid:")) {
            origin.parentProcessId =
                static_cast<DWORD>(std::strtoul(line.c_str() + 5, nullptr, 10));
            haveParent = true;
        }
    }
    return haveUser && haveParent;
}

}  // namespace plat::process
