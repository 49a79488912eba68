// kavflt: the filter driver. Run by the model's service manager as the service "KavFlt", or in
// the foreground (--foreground) until SIGTERM or SIGINT. --trace-wait MS sets how long a file
// operation waits at most for the client to make room for its trace record.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "kavservicedll/kavfilter/sys/TraceBuffer.h"
#include "kavservicedll/kavfilter/sys/daemon/Daemon.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "qor/ProductInfo.h"

using namespace plat;

namespace {

constexpr const char16_t* kServiceName = product::kFilterServiceName;
constexpr DWORD kWaitHintMs = 10000;
// Ten minutes: longer would hold file operations on a traced drive for no good.
constexpr long long kLongestTraceRoomWaitMs = 600000;

struct Options {
    bool foreground = false;
    std::chrono::milliseconds traceRoomWait = kavflt::kDefaultTraceRoomWait;
};

// A whole decimal number of milliseconds from 0 to the longest wait.
bool ParseMilliseconds(const char* text, std::chrono::milliseconds& wait) {
    long long value = 0;
    if (*text == '\0') return false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
        if (value > kLongestTraceRoomWaitMs) return false;
    }
    wait = std::chrono::milliseconds(value);
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--foreground") == 0 && !options.foreground) {
            options.foreground = true;
        } else if (std::strcmp(argv[i], "--trace-wait") == 0 && i + 1 < argc) {
            if (!ParseMilliseconds(argv[++i], options.traceRoomWait)) return false;
        } else {
            return false;
        }
    }
    return true;
}

Options& TheOptions() {
    static Options options;
    return options;
}

struct Service {
    scm::StatusHandle status = 0;
    sync::Event stopRequested{true, false};
    DWORD checkPoint = 0;
};

Service& TheService() {
    static Service service;
    return service;
}

void Report(DWORD state, DWORD exitCode = 0) {
    Service& service = TheService();
    scm::ServiceStatus status;
    status.serviceType = scm::SERVICE_FILE_SYSTEM_DRIVER;
    status.currentState = state;
    status.win32ExitCode = exitCode;
    const bool pending = state == scm::SERVICE_START_PENDING || state == scm::SERVICE_STOP_PENDING;
    status.waitHint = pending ? kWaitHintMs : 0;
    status.checkPoint = pending ? ++service.checkPoint : 0;
    status.controlsAccepted =
        state == scm::SERVICE_RUNNING ? scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN : 0;
    scm::SetServiceStatus(service.status, status);
}

DWORD Handler(DWORD control, DWORD, void*, void*) {
    if (control == scm::SERVICE_CONTROL_STOP || control == scm::SERVICE_CONTROL_SHUTDOWN) {
        Report(scm::SERVICE_STOP_PENDING);
        TheService().stopRequested.Set();
    }
    return ERROR_SUCCESS;
}

void ServiceMain(DWORD, char16_t**) {
    Service& service = TheService();
    service.status = scm::RegisterServiceCtrlHandlerEx(kServiceName, Handler, nullptr);
    if (!service.status) return;
    Report(scm::SERVICE_START_PENDING);
    std::string error;
    std::unique_ptr<kavflt::Daemon> daemon =
        kavflt::Daemon::Start(TheOptions().traceRoomWait, error);
    if (!daemon) {
        std::fprintf(stderr, "kavflt: cannot start: %s\n", error.c_str());
        Report(scm::SERVICE_STOPPED, ERROR_GEN_FAILURE);
        return;
    }
    std::fprintf(stderr, "kavflt: running as the service \"KavFlt\"\n");
    Report(scm::SERVICE_RUNNING);
    sync::WaitForOne(service.stopRequested, sync::INFINITE);
    daemon.reset();
    std::fprintf(stderr, "kavflt: stopped\n");
    Report(scm::SERVICE_STOPPED);
}

// SIGTERM and SIGINT, blocked before any thread starts, so that every thread inherits the mask
// and only an explicit wait takes them: a signal then stops the driver in order (volumes
// unmounted, letters back) instead of ending it like a crash.
sigset_t BlockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

int RunForeground() {
    sigset_t stopSignals = BlockStopSignals();
    std::string error;
    std::unique_ptr<kavflt::Daemon> daemon =
        kavflt::Daemon::Start(TheOptions().traceRoomWait, error);
    if (!daemon) {
        std::fprintf(stderr, "kavflt: cannot start: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "kavflt: running\n");
    int signal = 0;
    sigwait(&stopSignals, &signal);
    daemon.reset();
    std::fprintf(stderr, "kavflt: stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!ParseOptions(argc, argv, TheOptions())) {
        std::fprintf(stderr,
                     "usage: kavflt [--foreground] [--trace-wait MS]\n"
                     "  --trace-wait MS  how long a file operation waits at most for the client to "
                     "read the trace\n"
                     "                   when the buffer is full, 0 to %lld (default %lld)\n",
                     kLongestTraceRoomWaitMs,
                     static_cast<long long>(kavflt::kDefaultTraceRoomWait.count()));
        return 2;
    }
    if (TheOptions().foreground) return RunForeground();
    // A signal asks the service to stop as the manager's stop control does.
    std::thread([stopSignals = BlockStopSignals()] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) == 0)
            Handler(scm::SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    }).detach();
    const WinError error = scm::StartServiceCtrlDispatcher({{kServiceName, ServiceMain}});
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        std::fprintf(stderr,
                     "kavflt runs as the service \"KavFlt\" (start it with 'wardline service "
                     "start KavFlt') or in the foreground with --foreground.\n");
        return 1;
    }
    return error == ERROR_SUCCESS ? 0 : 1;
}
