/*
 * Runs a service control manager on top of the model. A service's configuration and ACL live under
 * registry keys below kServicesKey, and its current state lives in a status row in the model's
 * database. On the caller's side, Manager and Service check rights against the stored ACL when a
 * service is opened. They start a service as a detached process, wait until its dispatcher
 * registers, and deliver controls through a per-service Unix socket. On the service's side,
 * StartServiceCtrlDispatcher records the process in the status row, runs the service main on a
 * thread and answers controls on that socket until SetServiceStatus reports SERVICE_STOPPED
 * through an eventfd. EffectiveRow reconciles stored rows with whether the recorded process still
 * lives.
 */
#include "platform/scm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/model/model.h"
#include "platform/model/open_failure.h"
#include "platform/model/service_store.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm_internal.h"
#include "platform/text.h"
#include "platform/unix_socket.h"

extern char** environ;

namespace plat::scm {

namespace stdfs = std::filesystem;
using text::ToUtf16;
using text::ToUtf8;

namespace detail {

namespace {

constexpr int kDispatcherTimeoutMs = 30000;  // how long a new process has to connect
constexpr int kControlTimeoutMs = 30000;     // how long a handler may take
// The folder holding the sockets and logs can be read by everyone. The socket mode 0600 means only
// the account that created the socket can connect to it.
constexpr mode_t kScmFolderMode = 0755;
constexpr mode_t kControlSocketMode = 0600;

}  // namespace

// Milliseconds since the Unix epoch. The value is stored in changedMs and later compared with a
// fresh WallMs in EffectiveRow, so moving the system clock between the two shifts the grace
// period.
std::int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Serves as the key of a service's status row and as the base of its socket and log file names.
std::string Folded(std::u16string_view name) {
    return ToUtf8(text::FoldCase(name));
}

// A subkey relative to HKEY_LOCAL_MACHINE. The name is not checked here; Service::Open and
// Service::Create refuse a name containing a backslash before calling this.
std::u16string KeyPath(std::u16string_view name) {
    return std::u16string(kServicesKey) + u"\\" + std::u16string(name);
}

namespace {

// The control socket of a service: the folded name with every byte outside a safe set
// percent-encoded, so names with blanks or slashes map to one flat file.
stdfs::path ControlSocketPath(std::u16string_view name) {
    static const char* hex = "0123456789ABCDEF";
    std::string file;
    // Each byte of the folded UTF-8 name is either copied or written as '%' and two hex digits, so
    // a blank becomes "%20". '%' itself is encoded as well, so two different names never share a
    // file.
    for (unsigned char c : Folded(name)) {
        if (std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_') {
            file.push_back(static_cast<char>(c));
        } else {
            file += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
    // The log file of the same service uses the same stem in the same folder, with ".out" instead
    // of ".ctl".
    return model::Subfolder("scm") / (file + ".ctl");
}

}  // namespace

// Only a REG_DWORD of exactly four bytes succeeds. A longer value already fails inside QueryValue
// with ERROR_MORE_DATA, because the buffer holds only four bytes.
WinError ReadDword(const reg::Key& key, const char16_t* name, DWORD& value) {
    DWORD type = 0, size = sizeof value;
    value = 0;
    const WinError e = key.QueryValue(name, &type, &value, &size);
    if (e) return e;
    return type == reg::REG_DWORD && size == sizeof value ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// Accepts REG_SZ and REG_EXPAND_SZ alike, and returns an expandable text as stored, without
// expanding it.
WinError ReadText(const reg::Key& key, const char16_t* name, std::u16string& text) {
    reg::Value value;
    text.clear();
    if (WinError e = key.QueryValue(name, value)) return e;
    if (value.type != reg::REG_SZ && value.type != reg::REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    text = reg::StringFromData(value.data);
    return ERROR_SUCCESS;
}

namespace {

WinError WriteDword(const reg::Key& key, const char16_t* name, DWORD value) {
    return key.SetValue(name, reg::REG_DWORD, &value, sizeof value);
}

// DataFromString is called with its default, so the stored text carries its terminating NUL.
WinError WriteText(const reg::Key& key, const char16_t* name, DWORD type,
                   std::u16string_view text) {
    const auto data = reg::DataFromString(text);
    return key.SetValue(name, type, data.data(), static_cast<DWORD>(data.size()));
}

// Always reports success. A missing Security subkey, a value that is not REG_BINARY, or bytes that
// DeserializeAcl refuses all fall back to DefaultServiceAcl, which is why callers may ignore the
// result.
WinError ReadAcl(std::u16string_view name, security::Acl& acl) {
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, KeyPath(name) + u"\\Security", key) ==
        ERROR_SUCCESS) {
        reg::Value value;
        if (key.QueryValue(u"Security", value) == ERROR_SUCCESS && value.type == reg::REG_BINARY &&
            security::DeserializeAcl(value.data, acl))
            return ERROR_SUCCESS;
    }
    acl = DefaultServiceAcl();
    return ERROR_SUCCESS;
}

// Creates the Security subkey on first use and replaces its one binary value.
WinError WriteAcl(std::u16string_view name, const security::Acl& acl) {
    reg::Key key;
    if (WinError e = reg::Key::Create(reg::Hive::LocalMachine, KeyPath(name) + u"\\Security", key))
        return e;
    const auto data = security::SerializeAcl(acl);
    return key.SetValue(u"Security", reg::REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
}

}  // namespace

// A start that never got its process is stopped too.
WinError EffectiveRow(sqlite3* db, const std::string& folded, model::ServiceStatusRow& row) {
    // With no row, the caller's row is left as it was constructed.
    if (!model::ReadServiceStatus(db, folded, row)) return ERROR_SUCCESS;  // never started: stopped
    if (row.status.currentState == SERVICE_STOPPED) return ERROR_SUCCESS;
    bool dead;
    // With a process id, liveness is checked using the pid together with the start time recorded
    // beside it.
    if (row.status.processId != 0) {
        bool alive = false;
        // A process that cannot be looked at (this one out of descriptors) is not a dead one:
        // the status stays as the service last reported it.
        if (const WinError e = process::CheckAlive({row.status.processId, row.pidStart}, alive))
            return e;
        dead = !alive;
    } else {
        // With no pid, the row belongs to a start that has not yet recorded its process. Such a
        // row is treated as dead once 60,000 ms (twice the dispatcher timeout) have passed since
        // changedMs, so a row changed 61 s ago reads as stopped.
        dead = WallMs() - row.changedMs > 2 * kDispatcherTimeoutMs;
    }
    if (!dead) return ERROR_SUCCESS;
    // The reset status is written back, so later readers see it as stopped without checking the
    // process again. Start's wait loop sees this as SERVICE_STOPPED and returns
    // ERROR_PROCESS_ABORTED.
    row.status = ServiceStatus();
    row.status.win32ExitCode = ERROR_PROCESS_ABORTED;
    row.dispatcher = false;
    row.pidStart = 0;
    row.changedMs = WallMs();
    return model::WriteServiceStatus(db, folded, row);
}

WinError ResolveImage(std::u16string_view name, stdfs::path& image) {
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, KeyPath(name), key))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    std::u16string path;
    // A missing ImagePath, or one that is not a text, is reported as ERROR_FILE_NOT_FOUND.
    if (ReadText(key, u"ImagePath", path)) return ERROR_FILE_NOT_FOUND;
    // "C:\Program Files\X\a.exe" -arg: the quoted part is the image.
    if (!path.empty() && path.front() == u'"') {
        const size_t close = path.find(u'"', 1);
        path = path.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
    }
    // Arguments are never passed on. An unquoted ImagePath is taken whole, so "C:\s.exe -x" is
    // looked up as one file name, while "\"C:\A B\s.exe\" -x" gives C:\A B\s.exe. With no closing
    // quote, the rest of the text after the opening quote is the path. The host path must be a
    // regular file.
    const auto host = paths::ToHost(path);
    std::error_code ec;
    if (!host || !stdfs::is_regular_file(*host, ec)) return ERROR_FILE_NOT_FOUND;
    image = *host;
    return ERROR_SUCCESS;
}

namespace {

// Starts `image` as a process of its own session, reparented to init so that nobody has to
// reap it and an ended service never lingers as a zombie. Its output goes to `logFile`.
WinError SpawnDetached(const stdfs::path& image, const std::vector<std::string>& extraEnv,
                       const stdfs::path& workDir, const stdfs::path& logFile, pid_t& pid) {
    // Takes "NAME=" including the '=', so an extra "PATH=..." replaces the inherited PATH but not
    // PATHEXT. The inherited entries come first and the extras are appended after them.
    auto variableOf = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& extra : extraEnv)
            replaced = replaced || variableOf(*e) == variableOf(extra);
        if (!replaced) envStrings.emplace_back(*e);
    }
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    // envp points into envStrings and argv into imageText. Both live in this frame, which the
    // forked children copy, so they stay valid up to execve.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string imageText = image.string();
    char* argv[] = {imageText.data(), nullptr};

    // pidPipe carries the grandchild's pid up to this process, and errPipe carries execve's errno.
    // Both are O_CLOEXEC, so a successful execve closes the grandchild's write end of errPipe, and
    // the read below then sees end of file.
    int pidPipe[2], errPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) return ErrorFromErrno(errno);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return ErrorFromErrno(errno);
    }
    // Opened before the fork so the grandchild only has to call dup2. If an open fails (-1), the
    // grandchild keeps the inherited stdin or output.
    const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        // The intermediate child exits right after this second fork, which leaves the grandchild
        // without a parent in this process tree.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            sigset_t none;
            sigemptyset(&none);
            // The signal mask survives execve, so any signal blocked in this process would
            // otherwise stay blocked in the service.
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // dup2 clears close-on-exec on descriptors 0 to 2, so they survive execve, while the
            // originals at 3 and above do not.
            if (nullFd >= 0) ::dup2(nullFd, 0);
            if (logFd >= 0) {
                ::dup2(logFd, 1);
                ::dup2(logFd, 2);
            }
            // A service inherits no handle of the process that started it.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            // A missing working folder is not fatal; the root always exists.
            if (::chdir(workDir.c_str()) != 0 && ::chdir("/") != 0) ::_exit(126);
            ::execve(argv[0], argv, envp.data());
            // The write end of errPipe is still open at this point, because close_range only
            // marked descriptors from 3 up as close-on-exec rather than closing them.
            const int err = errno;
            [[maybe_unused]] const ssize_t reported = ::write(errPipe[1], &err, sizeof err);
            ::_exit(127);
        }
        // If the second fork failed, the value sent is -1, which the parent rejects as pid <= 0.
        [[maybe_unused]] const ssize_t sent = ::write(pidPipe[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    ::close(pidPipe[1]);
    ::close(errPipe[1]);
    // The parent's copies of both write ends are closed above, so its reads end once the children
    // have exited or executed.
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    WinError result = ERROR_SUCCESS;
    if (child < 0) {
        result = ErrorFromErrno(errno);
    } else {
        int status = 0;
        // Reaps only the intermediate child, which exits right after sending the pid. The
        // grandchild is not a child of this process.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        if (!unixsock::ReadAll(pidPipe[0], &pid, sizeof pid) || pid <= 0) {
            result = ERROR_GEN_FAILURE;
        } else {
            int err = 0;
            ssize_t n;
            // Blocks until the grandchild's execve either succeeds, giving end of file (n == 0)
            // and so success, or fails and sends its errno. ENOEXEC is reported as
            // ERROR_BAD_EXE_FORMAT.
            do {
                n = ::read(errPipe[0], &err, sizeof err);
            } while (n < 0 && errno == EINTR);
            if (n == sizeof err)
                result = err == ENOEXEC ? ERROR_BAD_EXE_FORMAT : ErrorFromErrno(err);
        }
    }
    ::close(pidPipe[0]);
    ::close(errPipe[0]);
    return result;
}

}  // namespace

}  // namespace detail

using namespace detail;

security::Acl DefaultServiceAcl() {
    using namespace security;
    // LocalSystem may query, start, stop, pause, interrogate and send user controls, but lacks
    // SERVICE_CHANGE_CONFIG and WRITE_DAC. Administrators get SERVICE_ALL_ACCESS. Interactive
    // users may query, interrogate and send user controls, but may not start or stop.
    constexpr DWORD kSystemRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                    SERVICE_ENUMERATE_DEPENDENTS | SERVICE_START | SERVICE_STOP |
                                    SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                                    SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
    constexpr DWORD kUserRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                  SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                  SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
    return {{AceType::Allow, kSystemRights, WinLocalSystemSid},
            {AceType::Allow, SERVICE_ALL_ACCESS, WinBuiltinAdministratorsSid},
            {AceType::Allow, kUserRights, WinInteractiveSid}};
}

// The access argument is ignored. The handle is valid only when the model exists; otherwise the
// reason the model last failed to open decides between access denied and ERROR_BAD_ENVIRONMENT.
WinError Manager::Open(DWORD, Manager& out) {
    out = Manager();
    if (!model::Exists()) {
        // The service database is for administrators, as OpenSCManager's full access is.
        return model::LastOpenFailure().error == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED
                                                                     : ERROR_BAD_ENVIRONMENT;
    }
    out.open_ = true;
    return ERROR_SUCCESS;
}

WinError Service::Open(const Manager& manager, std::u16string_view name, DWORD desiredAccess,
                       Service& out) {
    out = Service();
    if (!manager.valid()) return ERROR_INVALID_HANDLE;
    // A backslash would let the name reach a key deeper than one level below the services key.
    if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return ERROR_INVALID_NAME;
    reg::Key key;
    const WinError e = reg::Key::Open(reg::Hive::LocalMachine, KeyPath(name), key);
    if (e == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (e) return e;
    security::Acl acl;
    ReadAcl(name, acl);
    // Rights are checked once, here, against the caller's token. Every later call checks only the
    // access_ granted at this point, through Require.
    if (!security::AccessGranted(acl, security::CurrentTokenSids(), desiredAccess))
        return ERROR_ACCESS_DENIED;
    // The key's stored spelling is the service's name.
    out.name_ = std::u16string(paths::FileName(key.path()));
    out.access_ = desiredAccess;
    return ERROR_SUCCESS;
}

WinError Service::Create(const Manager& manager, std::u16string_view name,
                         std::u16string_view displayName, DWORD desiredAccess, DWORD serviceType,
                         DWORD startType, std::u16string_view imagePath, Service& out) {
    out = Service();
    if (!manager.valid()) return ERROR_INVALID_HANDLE;
    if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return ERROR_INVALID_NAME;
    // startType is range-checked, but serviceType is stored as given.
    if (startType > SERVICE_DISABLED || imagePath.empty()) return ERROR_INVALID_PARAMETER;
    // The existence check and every write below run inside a single WithDb call.
    const WinError result = model::WithDb(true, [&](sqlite3*) {
        reg::Key existing;
        if (reg::Key::Open(reg::Hive::LocalMachine, KeyPath(name), existing) == ERROR_SUCCESS)
            return ERROR_SERVICE_EXISTS;
        reg::Key key;
        WinError e = reg::Key::Create(reg::Hive::LocalMachine, KeyPath(name), key);
        if (!e) e = WriteDword(key, u"Type", serviceType);
        if (!e) e = WriteDword(key, u"Start", startType);
        if (!e) e = WriteDword(key, u"ErrorControl", SERVICE_ERROR_NORMAL);
        if (!e) e = WriteText(key, u"ImagePath", reg::REG_EXPAND_SZ, imagePath);
        if (!e)
            e = WriteText(key, u"DisplayName", reg::REG_SZ,
                          displayName.empty() ? name : displayName);
        if (!e) e = WriteText(key, u"ObjectName", reg::REG_SZ, u"LocalSystem");
        // Each new service gets the default ACL in its Security subkey. The first write that fails
        // ends the sequence with its error.
        if (!e) e = WriteAcl(name, DefaultServiceAcl());
        return e;
    });
    if (result) return result;
    out.name_ = std::u16string(name);
    out.access_ = desiredAccess;
    return ERROR_SUCCESS;
}

WinError Service::Require(DWORD access) const {
    if (!valid()) return ERROR_INVALID_HANDLE;
    // Every requested bit must be among those granted at open. A handle opened for
    // SERVICE_QUERY_STATUS alone that asks for SERVICE_START is refused.
    return (access_ & access) == access ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

WinError Service::Start() {
    if (WinError e = Require(SERVICE_START)) return e;
    const std::string folded = Folded(name_);
    WinError result = model::WithDb(true, [&](sqlite3* db) {
        reg::Key key;
        if (reg::Key::Open(reg::Hive::LocalMachine, KeyPath(name_), key))
            return ERROR_SERVICE_DOES_NOT_EXIST;
        DWORD startType = SERVICE_DEMAND_START;
        ReadDword(key, u"Start", startType);
        if (startType == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
        model::ServiceStatusRow row;
        if (WinError e = EffectiveRow(db, folded, row)) return e;
        // A row that EffectiveRow reports as anything but stopped belongs to a start or a run
        // still in progress.
        if (row.status.currentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
        // The fresh START_PENDING row clears the previous pid, dispatcher flag and exit code. It
        // also claims the start, so a second Start made meanwhile gets
        // ERROR_SERVICE_ALREADY_RUNNING.
        row = model::ServiceStatusRow();
        row.status.currentState = SERVICE_START_PENDING;
        row.changedMs = WallMs();
        return model::WriteServiceStatus(db, folded, row);
    });
    if (result) return result;

    // Replaces the START_PENDING claim with a fresh row that carries only the exit code and the
    // time.
    auto markStopped = [&](DWORD exitCode) {
        model::WithDb(true, [&](sqlite3* db) {
            model::ServiceStatusRow row;
            row.status.win32ExitCode = exitCode;
            row.changedMs = WallMs();
            return model::WriteServiceStatus(db, folded, row);
        });
    };
    stdfs::path image;
    if (WinError e = ResolveImage(name_, image)) {
        markStopped(e);
        return e;
    }
    // The working folder is the host folder of C:\Windows\System32, or "/" when that drive path
    // has no host folder.
    const auto systemDir = paths::ToHost(u"C:\\Windows\\System32");
    const stdfs::path logFile =
        model::Subfolder("scm") / (ControlSocketPath(name_).stem().string() + ".out");
    // The service name lets StartServiceCtrlDispatcher in the new process find its service. The
    // model root is passed under kMachineEnv.
    std::vector<std::string> environment = {
        std::string(kServiceNameEnv) + "=" + ToUtf8(name_),
        std::string(model::kMachineEnv) + "=" + model::Root().string()};
    // A service to be restarted after a failure runs under its keeper, which sees it end.
    stdfs::path process = image;
    FailureActions failureActions;
    // The keeper is used only when failure actions are read successfully and ask for a restart,
    // and its image exists. The keeper then learns the real image from kServiceImageEnv; in every
    // other case the image runs directly.
    if (ReadFailureActions(name_, failureActions) == ERROR_SUCCESS &&
        RestartsOnFailure(failureActions)) {
        std::error_code ec;
        if (const auto keeper = paths::ToHost(kServiceKeeperImage);
            keeper && stdfs::is_regular_file(*keeper, ec)) {
            process = *keeper;
            environment.push_back(std::string(kServiceImageEnv) + "=" + image.string());
        }
    }
    pid_t pid = -1;
    result = SpawnDetached(process, environment, systemDir ? *systemDir : stdfs::path("/"), logFile,
                           pid);
    if (result) {
        markStopped(result);
        return result;
    }
    process::Identity identity;
    // The start time is read right after the spawn so that the later kill can recognise this same
    // process. If it cannot be read, pidStart is recorded as 0.
    const bool known = process::IdentityOf(static_cast<DWORD>(pid), identity);
    model::WithDb(true, [&](sqlite3* db) {
        model::ServiceStatusRow row;
        // The pid is recorded only if the row exists and has no pid yet. A dispatcher that
        // connected first has already written its own pid, which differs from this one when a
        // keeper runs.
        if (!model::ReadServiceStatus(db, folded, row) || row.status.processId != 0)
            return ERROR_SUCCESS;
        row.status.processId = static_cast<DWORD>(pid);
        row.pidStart = known ? identity.startTime : 0;
        return model::WriteServiceStatus(db, folded, row);
    });

    // StartService returns once the process has connected its dispatcher.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kDispatcherTimeoutMs);
    // Polls every 10 ms for up to 30 s. EffectiveRow can turn a dead process into SERVICE_STOPPED
    // here, and so can a service that reports itself stopped early.
    while (std::chrono::steady_clock::now() < deadline) {
        model::ServiceStatusRow row;
        model::WithDb(false, [&](sqlite3* db) { return EffectiveRow(db, folded, row); });
        if (row.dispatcher || row.status.currentState == SERVICE_RUNNING) return ERROR_SUCCESS;
        if (row.status.currentState == SERVICE_STOPPED) return ERROR_PROCESS_ABORTED;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A process that never connected is no service; it must not linger as a half-started one.
    process::Identity stale;
    // The process is killed only if the pid still carries the start time read after the spawn, so
    // a process that has since taken the pid is left alone.
    if (process::IdentityOf(static_cast<DWORD>(pid), stale) &&
        stale.startTime == identity.startTime)
        ::kill(pid, SIGKILL);
    markStopped(ERROR_SERVICE_REQUEST_TIMEOUT);
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

WinError Service::QueryStatus(ServiceStatus& status) const {
    if (WinError e = Require(SERVICE_QUERY_STATUS)) return e;
    model::ServiceStatusRow row;
    DWORD configuredType = SERVICE_WIN32_OWN_PROCESS;
    // The database is opened for writing because EffectiveRow may store a stopped row. If the Type
    // value cannot be read, the type defaults to SERVICE_WIN32_OWN_PROCESS.
    const WinError e = model::WithDb(true, [&](sqlite3* db) {
        // The status table does not keep the type: a driver is one by its configuration.
        reg::Key key;
        DWORD type = 0;
        if (reg::Key::Open(reg::Hive::LocalMachine, KeyPath(name_), key) == ERROR_SUCCESS &&
            ReadDword(key, u"Type", type) == ERROR_SUCCESS)
            configuredType = type;
        return EffectiveRow(db, Folded(name_), row);
    });
    if (e) return e;
    status = row.status;
    status.serviceType = configuredType;
    return ERROR_SUCCESS;
}

WinError Service::Control(DWORD control, ServiceStatus& status) {
    DWORD needed = SERVICE_USER_DEFINED_CONTROL;
    if (control == SERVICE_CONTROL_STOP) needed = SERVICE_STOP;
    if (control == SERVICE_CONTROL_INTERROGATE) needed = SERVICE_INTERROGATE;
    // Only stop, interrogate and user controls from 128 to 255 are known; anything else, such as
    // pause, is refused. This check comes before the rights check, so an unknown control gives
    // ERROR_INVALID_SERVICE_CONTROL even without rights.
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE &&
        (control < 128 || control > 255))
        return ERROR_INVALID_SERVICE_CONTROL;
    if (WinError e = Require(needed)) return e;
    model::ServiceStatusRow row;
    if (WinError e =
            model::WithDb(true, [&](sqlite3* db) { return EffectiveRow(db, Folded(name_), row); }))
        return e;
    status = row.status;
    // status is filled even when the call fails, as the row was read.
    if (row.status.currentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    // Interrogate is answered from the row alone, without contacting the service process.
    if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
    // Only a running service takes controls. Stop also needs SERVICE_ACCEPT_STOP, while user
    // controls need no bit in controlsAccepted.
    if (row.status.currentState != SERVICE_RUNNING ||
        (control == SERVICE_CONTROL_STOP && !(row.status.controlsAccepted & SERVICE_ACCEPT_STOP)))
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;

    // The control socket is the administrator's: a caller it refuses is told so, not that a
    // running service has stopped.
    const int fd = unixsock::ConnectStream(ControlSocketPath(name_));
    if (fd < 0)
        return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE;
    // The 30-second receive timeout bounds the wait for the handler's reply. A read that times out
    // counts as not delivered.
    timeval timeout{kControlTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    DWORD reply = ERROR_SERVICE_REQUEST_TIMEOUT;
    // One DWORD is sent for the control and one DWORD comes back as the handler's result. Both
    // ends run on one machine, so both use native byte order.
    const bool delivered = unixsock::WriteAll(fd, &control, sizeof control) &&
                           unixsock::ReadAll(fd, &reply, sizeof reply);
    ::close(fd);
    if (!delivered) reply = ERROR_SERVICE_REQUEST_TIMEOUT;
    // The status is read again after the handler has run, so a stop shows its new state. An error
    // from this read is ignored and the handler's reply is returned.
    QueryStatus(status);
    return reply;
}

WinError Service::QueryConfig(ServiceConfig& config) const {
    if (WinError e = Require(SERVICE_QUERY_CONFIG)) return e;
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, KeyPath(name_), key))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    // Each read that fails leaves its field at 0 or empty: ReadDword sets 0 before querying and
    // ReadText clears the text.
    config = ServiceConfig();
    ReadDword(key, u"Type", config.serviceType);
    ReadDword(key, u"Start", config.startType);
    ReadDword(key, u"ErrorControl", config.errorControl);
    ReadText(key, u"ImagePath", config.binaryPathName);
    ReadText(key, u"DisplayName", config.displayName);
    return ERROR_SUCCESS;
}

WinError Service::ChangeConfig(DWORD serviceType, DWORD startType, DWORD errorControl,
                               std::u16string_view binaryPathName,
                               std::u16string_view displayName) {
    if (WinError e = Require(SERVICE_CHANGE_CONFIG)) return e;
    // SERVICE_NO_CHANGE skips a number and an empty text skips a text, so neither text can be set
    // to empty here. serviceType and errorControl are written without range checks.
    if (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED)
        return ERROR_INVALID_PARAMETER;
    return model::WithDb(true, [&](sqlite3*) {
        reg::Key key;
        if (reg::Key::Open(reg::Hive::LocalMachine, KeyPath(name_), key))
            return ERROR_SERVICE_DOES_NOT_EXIST;
        WinError e = ERROR_SUCCESS;
        if (!e && serviceType != SERVICE_NO_CHANGE) e = WriteDword(key, u"Type", serviceType);
        if (!e && startType != SERVICE_NO_CHANGE) e = WriteDword(key, u"Start", startType);
        if (!e && errorControl != SERVICE_NO_CHANGE)
            e = WriteDword(key, u"ErrorControl", errorControl);
        if (!e && !binaryPathName.empty())
            e = WriteText(key, u"ImagePath", reg::REG_EXPAND_SZ, binaryPathName);
        if (!e && !displayName.empty())
            e = WriteText(key, u"DisplayName", reg::REG_SZ, displayName);
        return e;
    });
}

WinError Service::QuerySecurity(security::Acl& acl) const {
    if (WinError e = Require(security::READ_CONTROL)) return e;
    return ReadAcl(name_, acl);
}

WinError Service::SetSecurity(const security::Acl& acl) {
    // The new ACL governs later opens only. Handles already open keep the access they were
    // granted.
    if (WinError e = Require(security::WRITE_DAC)) return e;
    return WriteAcl(name_, acl);
}

namespace {

// Calls `visit` with each service whose process is still alive, as its effective status says
// (a service whose process died reads as stopped); `visit` returns false to stop early.
void VisitActiveServices(
    const std::function<bool(const std::string& folded, const ServiceStatus&)>& visit) {
    model::WithDb(true, [&](sqlite3* db) {
        // Only services the store lists as not stopped are checked. An error from EffectiveRow
        // leaves the row as read, so such a service still counts as active.
        for (const auto& folded : model::ReadUnstoppedServiceNames(db)) {
            model::ServiceStatusRow row;
            EffectiveRow(db, folded, row);
            if (row.status.currentState != SERVICE_STOPPED && !visit(folded, row.status)) break;
        }
        return ERROR_SUCCESS;
    });
}

}  // namespace

bool AnyServiceRunning(std::string& name) {
    name.clear();
    // Stops at the first active service and reports its folded name.
    VisitActiveServices([&](const std::string& folded, const ServiceStatus&) {
        name = folded;
        return false;
    });
    return !name.empty();
}

std::vector<DWORD> ServiceProcessIds() {
    std::vector<DWORD> ids;
    VisitActiveServices([&](const std::string&, const ServiceStatus& status) {
        // A service with no pid yet (a start still pending) adds nothing to the list.
        if (status.processId != 0) ids.push_back(status.processId);
        return true;
    });
    return ids;
}

// ---- The service process's side ----

namespace {

// One instance per process, shared by the dispatcher loop, the service's own threads and
// ServeControl; lock guards every field.
struct Dispatcher {
    std::mutex lock;
    std::u16string name;
    // Stays null until RegisterServiceCtrlHandlerEx is called, and until then every control is
    // answered with ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
    HandlerEx handler = nullptr;
    void* context = nullptr;
    int stoppedFd = -1;  // eventfd, signalled when the service reports SERVICE_STOPPED
    // This process as its status rows name it, read once: a later report must not depend on
    // /proc being readable then (a service out of descriptors still reports its state).
    process::Identity self;
};

Dispatcher& TheDispatcher() {
    static Dispatcher dispatcher;
    return dispatcher;
}

// The 5-second receive timeout keeps a client that never sends its control from holding up the
// loop for longer than that.
void ServeControl(int client) {
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    DWORD control = 0;
    if (!unixsock::ReadAll(client, &control, sizeof control)) return;
    HandlerEx handler;
    void* context;
    {
        Dispatcher& d = TheDispatcher();
        // The handler is copied out under the lock and then called without it, so the handler can
        // call SetServiceStatus, which takes the same lock.
        std::lock_guard guard(d.lock);
        handler = d.handler;
        context = d.context;
    }
    // Handlers run on the dispatcher's thread, one control at a time.
    const DWORD reply =
        handler ? handler(control, 0, nullptr, context) : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    unixsock::WriteAll(client, &reply, sizeof reply);
}

}  // namespace

WinError StartServiceCtrlDispatcher(const std::vector<TableEntry>& table) {
    // The name comes from the environment set by Start. A process started any other way has no
    // name and fails to connect.
    const char* env = std::getenv(kServiceNameEnv);
    if (!env || !*env || table.empty() || !table.front().main)
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    const std::u16string name = ToUtf16(env);
    const TableEntry* entry = &table.front();
    // The last entry whose name matches without case wins; with no match, the first entry is used.
    for (const auto& candidate : table) {
        if (text::EqualsNoCase(candidate.serviceName, name)) entry = &candidate;
    }
    process::Identity self;
    process::IdentityOf(process::CurrentProcessId(), self);
    // The pid is set even if IdentityOf failed, in which case the start time keeps its default.
    self.processId = process::CurrentProcessId();
    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard guard(d.lock);
        d.name = name;
        d.stoppedFd = ::eventfd(0, EFD_CLOEXEC);
        d.self = self;
    }
    const stdfs::path socketPath = ControlSocketPath(name);
    // Controls are for the administrator (the service's own account) alone: the manager checks
    // a caller's rights, and the socket keeps everyone else from going around it.
    const int listener = unixsock::MakeSocketFolder(socketPath.parent_path(), kScmFolderMode)
                             ? unixsock::BindStream(socketPath, kControlSocketMode)
                             : -1;
    // If this fails, nothing has been written yet, so Start keeps waiting until its timeout.
    if (listener < 0 || d.stoppedFd < 0) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;

    const std::string folded = Folded(name);
    // dispatcher = true, with this process's pid and start time, is what Start's wait loop waits
    // for. The row's other fields stay as stored.
    model::WithDb(true, [&](sqlite3* db) {
        model::ServiceStatusRow row;
        model::ReadServiceStatus(db, folded, row);
        row.status.currentState = SERVICE_START_PENDING;
        row.status.processId = self.processId;
        row.pidStart = self.startTime;
        row.dispatcher = true;
        row.changedMs = WallMs();
        return model::WriteServiceStatus(db, folded, row);
    });

    std::u16string argv0 = entry->serviceName.empty() ? name : entry->serviceName;
    // The service main runs on its own detached thread, with argc 1. Its argv points into the
    // lambda's own copy of argv0, which lives as long as the thread.
    std::thread([main = entry->main, argv0]() mutable {
        char16_t* argv[] = {argv0.data(), nullptr};
        main(1, argv);
    }).detach();

    // Controls are served one at a time on this thread. A poll error other than EINTR also ends
    // the loop.
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {d.stoppedFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A stop signal ends the loop even if clients are still waiting. The socket file is then
        // removed, so a later Control cannot connect and reports the service as not active.
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ServeControl(client);
                ::close(client);
            }
        }
    }
    ::close(listener);
    ::unlink(socketPath.c_str());
    return ERROR_SUCCESS;
}

StatusHandle RegisterServiceCtrlHandlerEx(std::u16string_view serviceName, HandlerEx handler,
                                          void* context) {
    Dispatcher& d = TheDispatcher();
    std::lock_guard guard(d.lock);
    // Only the name the dispatcher was started for is accepted, without regard to case, and only
    // after StartServiceCtrlDispatcher has set it. The one valid handle is 1; failure returns 0
    // and sets the last error.
    if (d.name.empty() || !text::EqualsNoCase(d.name, serviceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return 0;
    }
    d.handler = handler;
    d.context = context;
    return 1;
}

WinError SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
    Dispatcher& d = TheDispatcher();
    std::u16string name;
    process::Identity self;
    {
        std::lock_guard guard(d.lock);
        name = d.name;
        self = d.self;
    }
    if (handle != 1 || name.empty()) return ERROR_INVALID_HANDLE;
    const std::string folded = Folded(name);
    const WinError e = model::WithDb(true, [&](sqlite3* db) {
        model::ServiceStatusRow row;
        row.status = status;
        // A stopped report clears the dispatcher flag, the pid and pidStart, so EffectiveRow
        // checks no process for it. Any other state records this process as read at dispatcher
        // start, whatever processId the caller passed.
        row.dispatcher = status.currentState != SERVICE_STOPPED;
        row.status.processId = row.dispatcher ? self.processId : 0;
        row.pidStart = row.dispatcher ? self.startTime : 0;
        row.changedMs = WallMs();
        return model::WriteServiceStatus(db, folded, row);
    });
    // The row is written first and the eventfd is signalled after, with a counter increment of 1,
    // which ends the dispatcher loop. An error from the eventfd write is returned in place of the
    // database result.
    if (status.currentState == SERVICE_STOPPED) {
        const std::uint64_t one = 1;
        if (::write(d.stoppedFd, &one, sizeof one) < 0) return ErrorFromErrno(errno);
    }
    return e;
}

}  // namespace plat::scm
