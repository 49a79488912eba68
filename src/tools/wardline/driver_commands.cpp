/*
 * Adds the `driver` command and runs its verbs against the filter driver's control device. A
 * single verb opens the device, runs once and lets it close when RunOnce returns. A session opens
 * it once and parses each line of standard input with a fresh CLI11 parser from AddDriverVerbs,
 * printing an outcome line after each. OpenDevice turns each way of failing to open into advice
 * about which service to stop or start.
 */
#include "driver_commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver_verbs.h"
#include "errors.h"
#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"
#include "platform/control_device.h"
#include "platform/control_device_wire.h"
#include "platform/text.h"
#include "qor/ProductInfo.h"
#include "service_status.h"

namespace wardline {

namespace {

using plat::device::ControlDevice;

constexpr char16_t kDevicePath[] = u"\\\\.\\KavFlt";

// How to start the driver's service alone, without the product that would take it.
std::string StartDriverAdvice() {
    return "start the driver alone with 'wardline service start " +
           plat::text::ToUtf8(product::kFilterServiceName) + "'";
}

// The driver takes one client at a time, and while the product runs that client is its
// service. Stopping the service alone would not do, as its guard starts it again; stopping
// both stops the driver too.
void ReportHeldDriver() {
    const std::string refusal = "cannot open \\\\.\\KavFlt (NTSTATUS 0xC0000038): ";
    // Whether the product's service is active decides who is blamed as the holder and what advice
    // is given.
    if (IsActive(product::kServiceName)) {
        ReportFailure(refusal + "the service \"" + plat::text::ToUtf8(product::kServiceName) +
                      "\" holds the filter driver, which takes one client at a time. While the "
                      "service runs, use the console verbs (devices, rights, log, console); to "
                      "drive the filter driver yourself, stop the product with 'wardline service "
                      "stop --all' (which stops the driver too), then " +
                      StartDriverAdvice());
    } else {
        ReportFailure(refusal +
                      "another program holds the filter driver, which takes one client "
                      "at a time (a 'wardline driver session' holds it until its input ends): "
                      "end that program first");
    }
}

// Returns null after reporting why, so callers only return a failure code. A missing file means no
// driver; the already-attached status means another client; any other status is shown as it is.
std::unique_ptr<ControlDevice> OpenDevice() {
    if (!ModelPresent()) return nullptr;
    plat::WinError error = plat::ERROR_SUCCESS;
    std::uint32_t status = 0;
    auto device = ControlDevice::Open(kDevicePath, error, &status);
    if (device) return device;
    if (error == plat::ERROR_FILE_NOT_FOUND) {
        ReportFailure("the filter driver is not running (no control device at " +
                      plat::device::ControlSocketPath().string() + "): " + StartDriverAdvice() +
                      ", or the whole product with 'wardline service start \"" +
                      plat::text::ToUtf8(product::kServiceName) + "\"'");
    } else if (status == kavflt::STATUS_DEVICE_ALREADY_ATTACHED) {
        ReportHeldDriver();
    } else {
        ReportNtStatus("cannot open \\\\.\\KavFlt", status);
    }
    return nullptr;
}

// The device is held only while this verb runs; the unique_ptr closes it on return.
int RunOnce(const DriverVerb& verb) {
    const auto device = OpenDevice();
    if (!device) return kExitFailure;
    return verb.run(*device).exitCode;
}

// Words separated by blanks; double quotes keep blanks inside a word. Backslashes are plain
// characters, as Windows paths need them.
std::optional<std::vector<std::string>> SplitWords(const std::string& line) {
    // Example: `white-list "C:\My Files\a.exe" b` gives three words, the middle one with its
    // blank. A quote sets inWord, so `a "" b` keeps an empty middle word, and `ab"c d"e` gives the
    // single word `abc de`.
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // A quote still open at the end of the line makes the whole line unbalanced.
    if (quoted) return std::nullopt;
    if (inWord) words.push_back(std::move(word));
    return words;
}

// A failure is printed as its NTSTATUS in eight hex digits, for example `error 0xC000000D`.
void PrintOutcome(const VerbResult& result) {
    if (result.exitCode == kExitOk) {
        std::cout << "ok\n";
    } else {
        char line[32];
        std::snprintf(line, sizeof line, "error 0x%08X\n", result.status);
        std::cout << line;
    }
    // Whoever drives the session waits for this line before its next verb.
    std::cout.flush();
}

// A line that is not a verb: said on stderr, answered like a refused request.
VerbResult SessionUsage(const std::string& message) {
    // The returned status is the invalid-parameter code, so a line that is not a verb prints the
    // same `error` line as a request the driver refused for a bad parameter.
    std::cerr << "wardline: session: " << message << '\n';
    return {kExitUsage, kavflt::STATUS_INVALID_PARAMETER};
}

int RunSession() {
    const auto device = OpenDevice();
    if (!device) return kExitFailure;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto words = SplitWords(line);
        // Blank lines print no outcome line at all.
        if (words && words->empty()) continue;
        VerbResult result;
        if (!words) {
            result = SessionUsage("unbalanced quotes in '" + line + "'");
        } else {
            // A fresh parser per line keeps options from one line out of the next. The verbs here
            // come only from AddDriverVerbs, so `session` is not a verb inside a session.
            CLI::App verbs{"Verbs of a driver session", ""};
            verbs.require_subcommand(1);
            std::optional<DriverVerb> verb;
            AddDriverVerbs(verbs, [&verb](DriverVerb selected) { verb = std::move(selected); });
            const std::string first = words->front();
            // A first word starting with '-' is treated as known so that CLI11's own message, or
            // its help, is used for it.
            const bool known =
                first.starts_with("-") || !verbs
                                               .get_subcommands([&first](const CLI::App* command) {
                                                   return command->check_name(first);
                                               })
                                               .empty();
            std::reverse(words->begin(), words->end());  // CLI11 takes them last first
            try {
                verbs.parse(*words);
            } catch (const CLI::ParseError& e) {
                // CLI11 signals a help request as a ParseError with a success code. After the help
                // text, the result stays default, so the line is answered `ok`.
                if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
                    std::cout << verbs.help();
                } else if (!known) {
                    // CLI11 would only say that a verb is required.
                    result = SessionUsage("'" + first +
                                          "' is not a verb: 'wardline driver --help' lists them");
                } else {
                    result = SessionUsage(e.what());
                }
                // Nothing chosen on a line that failed to parse may run.
                verb.reset();
            }
            if (verb) result = verb->run(*device);
        }
        PrintOutcome(result);
        // With the driver gone there is nothing more a session can do.
        if (result.status == kavflt::STATUS_DEVICE_NOT_CONNECTED) return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

// A single verb is kept as an action that opens the device itself. `session` sits beside the verbs
// as another subcommand of `driver`.
void AddDriverCommands(CLI::App& app, Action& action) {
    CLI::App* driver = app.add_subcommand(
        "driver",
        "Talk to the filter driver through its control device \\\\.\\KavFlt. The driver takes "
        "one client at a time, which while the product runs is its service (stop it with "
        "'wardline service stop --all', then start the driver alone with 'wardline service "
        "start KavFlt'). Actions are words (allow, read-only, deny, "
        "with +trace and +white-list) or numbers");
    // Exactly one verb or `session` must follow `driver`.
    driver->require_subcommand(1);
    AddDriverVerbs(*driver, [&action](DriverVerb verb) {
        action = [verb = std::move(verb)] { return RunOnce(verb); };
    });

    CLI::App* session = driver->add_subcommand(
        "session",
        "Hold the control device open and run verbs read from standard input, one per line, "
        "written as after 'wardline driver' (double quotes keep blanks in a word). Each verb's "
        "output is followed by a line 'ok' or 'error 0xNTSTATUS' (0xC000000D also for a line "
        "that is not a verb). The driver enforces volume "
        "actions and buffers trace records only while its client holds the device open, which "
        "a single verb does only for its own duration; the session keeps it open until the "
        "input ends");
    session->callback([&action] { action = [] { return RunSession(); }; });
}

}  // namespace wardline
