/*
 * Pretends to be the tray notifier and the console: it serves two named pipes, one per process,
 * and prints each message the service writes to either as a timestamped row or as a JSON object.
 * RunNotifier blocks SIGINT and SIGTERM, prints the column header, then forks so that the child
 * serves settings-console while the parent serves notifier. Both processes wait in sigwait until a
 * stop signal arrives. PrintMessage is the pipe callback; it receives the pipe's label as its
 * context and reads the global JSON switch that RunNotifier sets before the fork.
 */
#include "notifier_command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "errors.h"
#include "platform/text.h"
#include "qor/pipes/QORNamedPipesClient.h"

namespace wardline {

namespace {

struct NotifierArgs {
    bool json = false;
};

// Set once in RunNotifier before the fork, so the callbacks in both processes see the same choice;
// the callback's context already carries the pipe label.
bool g_json = false;

// Local time to the millisecond. strftime writes the 19 characters of YYYY-MM-DD HH:MM:SS and
// snprintf appends ".mmm", so a stamp is 23 characters wide, the width of the header's TIME
// column. Example: 1234567 ms since the epoch gives 567.
std::string Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[48];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
    return text;
}

// The longer of the two pipes' names, "settings-console".
constexpr size_t kPipeWidth = 16;

// One whole line per message, written at once: the two pipes are served by two processes that
// share standard output.
qorpipes::HRESULT PrintMessage(const void* request, plat::memory::HGLOBAL*, std::uint32_t*,
                               void* context) {
    const std::string pipe = static_cast<const char*>(context);
    const std::string message =
        plat::text::ToUtf8(std::u16string_view(static_cast<const char16_t*>(request)));
    std::string line;
    if (g_json) {
        line = nlohmann::json{{"time", Now()}, {"pipe", pipe}, {"message", message}}.dump();
    } else {
        std::string shown;
        // Each tab becomes the two characters \t, so a message cannot shift the columns of its
        // row.
        for (const char c : message) shown += c == '\t' ? std::string("\\t") : std::string(1, c);
        // Padded as the header is, so that both pipes' rows line up under it.
        line = Now() + "  " + pipe +
               std::string(kPipeWidth - std::min(pipe.size(), kPipeWidth), ' ') + "  " + shown;
    }
    line += '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
    return 0;
}

int Serve(const char16_t* name, const char* label, const sigset_t& stopSignals) {
    // The pipe label is passed as the callback's context, and PrintMessage reads it back as the
    // pipe column. A nonzero result means the server did not start.
    if (const qorpipes::HRESULT result =
            KavStartPipeServer(name, &PrintMessage, const_cast<char*>(label)))
        return ReportFailure(std::string("cannot serve the pipe \"") + label + "\" (result " +
                             std::to_string(static_cast<std::uint32_t>(result)) + ")");
    int signal = 0;
    // The stop signals are blocked, so sigwait is the only place they are taken; it returns on the
    // first SIGINT or SIGTERM.
    sigwait(&stopSignals, &signal);
    KavStopPipeServer();
    return kExitOk;
}

int RunNotifier(const NotifierArgs& args) {
    if (!ModelPresent()) return kExitFailure;
    g_json = args.json;
    // Blocked before the fork, so both processes take them only through sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    if (!args.json) {
        std::printf("%-23s  %-*s  %s\n", "TIME", static_cast<int>(kPipeWidth), "PIPE", "MESSAGE");
        // Flushed before the fork; otherwise the child would inherit the unwritten header in its
        // copy of the stdio buffer and print it a second time.
        std::fflush(stdout);
    }
    // One pipe server per process: the console's pipe is served by a child of this one.
    const pid_t console = ::fork();
    if (console < 0) return ReportFailure("cannot start the second pipe's process");
    // _exit ends the child without flushing the stdio buffers it copied from the parent.
    if (console == 0) ::_exit(Serve(u"settings-console", "settings-console", stopSignals));
    // The parent serves the notifier pipe. When a stop signal ends that, it sends SIGTERM to the
    // child, which the child takes in its own sigwait, and waits for the child before returning.
    const int result = Serve(u"notifier", "notifier", stopSignals);
    ::kill(console, SIGTERM);
    ::waitpid(console, nullptr, 0);
    return result;
}

}  // namespace

void AddNotifierCommand(CLI::App& app, Action& action) {
    auto args = std::make_shared<NotifierArgs>();
    CLI::App* notifier = app.add_subcommand(
        "notifier",
        "Serve the tray notifier's and the console's pipes and print every message "
        "the service sends them, with its time, until interrupted");
    notifier->add_flag("--json", args->json, "One JSON object per message");
    // The callback only records what to run; main calls the action after parsing succeeds. The
    // shared_ptr keeps the parsed flag alive inside the stored lambda.
    notifier->callback([&action, args] { action = [args] { return RunNotifier(*args); }; });
}

}  // namespace wardline
