// The keeper of a service with failure actions. The model has no manager process that outlives
// the services, so the process the manager starts for such a service is this keeper: it runs
// the service's image as its child, sees it end, and when the service ended without reporting
// its stop, takes the action due (a restart after its delay). It ends with the service's
// orderly stop, when someone else has started the service meanwhile, or when no restart is due.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/model/model.h"
#include "platform/model/service_store.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/scm_internal.h"
#include "platform/text.h"

extern char** environ;

namespace plat::scm {

namespace {

using namespace detail;

// Starts the service's image as a child; -1 when it cannot fork. This process has one thread,
// so the child may do what it likes before exec.
pid_t SpawnService(const std::string& image) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {const_cast<char*>(image.c_str()), nullptr};
    ::execve(argv[0], argv, environ);
    std::fprintf(stderr, "scmkeeper: cannot run %s: %s\n", image.c_str(), std::strerror(errno));
    ::_exit(127);
}

// Names `child` as the service's process, unless the service has reported another already.
void RecordProcess(const std::string& folded, pid_t child) {
    process::Identity identity;
    const bool known = process::IdentityOf(static_cast<DWORD>(child), identity);
    const DWORD self = static_cast<DWORD>(::getpid());
    model::WithDb(true, [&](sqlite3* db) {
        model::ServiceStatusRow row;
        if (!model::ReadServiceStatus(db, folded, row)) return ERROR_SUCCESS;
        if (row.status.processId != 0 && row.status.processId != self) return ERROR_SUCCESS;
        row.status.processId = static_cast<DWORD>(child);
        row.pidStart = known ? identity.startTime : 0;
        return model::WriteServiceStatus(db, folded, row);
    });
}

enum class Ending { Stopped, Failed, NotOurs };

// How the service's process `child`, now reaped, ended as the status says; a failure is
// written as the manager's stop with ERROR_PROCESS_ABORTED.
Ending HowItEnded(const std::string& folded, pid_t child) {
    Ending ending = Ending::NotOurs;
    model::WithDb(true, [&](sqlite3* db) {
        model::ServiceStatusRow row;
        if (!model::ReadServiceStatus(db, folded, row)) {
            ending = Ending::Stopped;
            return ERROR_SUCCESS;
        }
        // A status query may have found the process dead first and written the failure.
        if (row.status.currentState == SERVICE_STOPPED) {
            ending = row.status.win32ExitCode == ERROR_PROCESS_ABORTED ? Ending::Failed
                                                                       : Ending::Stopped;
            return ERROR_SUCCESS;
        }
        if (row.status.processId != static_cast<DWORD>(child) && row.status.processId != 0 &&
            row.status.processId != static_cast<DWORD>(::getpid()))
            return ERROR_SUCCESS;
        ending = Ending::Failed;
        return EffectiveRow(db, folded, row);
    });
    return ending;
}

// After the delay: takes the service back to start-pending unless it is disabled, gone, or no
// longer stopped (someone started it meanwhile); whether the restart may go ahead.
bool ClaimRestart(std::u16string_view name, const std::string& folded) {
    if (!model::Exists()) return false;
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, KeyPath(name), key)) return false;
    DWORD startType = SERVICE_DEMAND_START;
    ReadDword(key, u"Start", startType);
    if (startType == SERVICE_DISABLED) return false;
    bool claimed = false;
    model::WithDb(true, [&](sqlite3* db) {
        model::ServiceStatusRow row;
        if (WinError e = EffectiveRow(db, folded, row)) return e;
        if (row.status.currentState != SERVICE_STOPPED) return ERROR_SUCCESS;
        row = model::ServiceStatusRow();
        row.status.currentState = SERVICE_START_PENDING;
        row.status.processId = static_cast<DWORD>(::getpid());
        row.changedMs = WallMs();
        claimed = model::WriteServiceStatus(db, folded, row) == ERROR_SUCCESS;
        return ERROR_SUCCESS;
    });
    return claimed;
}

std::string HowChildEnded(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

int KeepService() {
    const char* nameText = std::getenv(kServiceNameEnv);
    const char* imageText = std::getenv(kServiceImageEnv);
    if (!nameText || !*nameText || !imageText || !*imageText) {
        std::fprintf(stderr, "scmkeeper: run by the service manager only\n");
        return 2;
    }
    const std::u16string name = text::ToUtf16(nameText);
    const std::string image = imageText;
    ::unsetenv(kServiceImageEnv);  // the service's own environment does not name its image
    const std::string folded = Folded(name);
    unsigned failures = 0;
    std::int64_t lastFailureMs = 0;
    for (;;) {
        const pid_t child = SpawnService(image);
        if (child < 0) {
            std::fprintf(stderr, "scmkeeper: cannot start \"%s\": %s\n", nameText,
                         std::strerror(errno));
            return 1;
        }
        RecordProcess(folded, child);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!model::Exists()) return 0;
        const Ending ending = HowItEnded(folded, child);
        if (ending != Ending::Failed) return 0;

        FailureActions actions;
        ReadFailureActions(name, actions);
        const std::int64_t now = WallMs();
        if (actions.resetPeriodSeconds != 0 &&
            now - lastFailureMs > static_cast<std::int64_t>(actions.resetPeriodSeconds) * 1000)
            failures = 0;
        ++failures;
        lastFailureMs = now;
        const ScAction due =
            actions.actions.empty()
                ? ScAction{}
                : actions.actions[std::min<std::size_t>(failures - 1, actions.actions.size() - 1)];
        if (due.type != SC_ACTION_RESTART) {
            std::fprintf(stderr,
                         "scmkeeper: \"%s\" ended without reporting its stop (%s), failure %u; "
                         "no restart is due\n",
                         nameText, HowChildEnded(status).c_str(), failures);
            return 0;
        }
        std::fprintf(stderr,
                     "scmkeeper: \"%s\" ended without reporting its stop (%s), failure %u; "
                     "restarting it in %u ms\n",
                     nameText, HowChildEnded(status).c_str(), failures,
                     static_cast<unsigned>(due.delayMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(due.delayMs));
        if (!ClaimRestart(name, folded)) {
            std::fprintf(stderr, "scmkeeper: \"%s\" is no longer the keeper's to restart\n",
                         nameText);
            return 0;
        }
    }
}

}  // namespace plat::scm
