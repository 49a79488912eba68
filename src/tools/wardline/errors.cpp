/*
 * Writes the tool's failure messages to stderr, each beginning "wardline: ", and returns the exit
 * code for that kind of failure. ReportError adds the system's text for a Windows error code,
 * ReportFailure prints a bare message, and ReportUsage follows the message with the command's
 * help. ModelPresent checks the workstation model and, when it cannot be used, chooses a message
 * from the reason its last open failed, printing it through the first two.
 */
#include "errors.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "platform/error_text.h"
#include "platform/model/model.h"
#include "platform/model/open_failure.h"
#include "platform/sqlite_file.h"
#include "platform/text.h"

namespace wardline {

int ReportError(std::string_view what, plat::WinError code) {
    std::cerr << "wardline: " << what << ": error " << code;
    if (const auto message = plat::SystemMessage(code)) {
        // System messages may end in a line break; trailing CR and LF are trimmed so the text ends
        // on the line closed below. When no message exists for the code, only the number is
        // printed.
        std::string text = plat::text::ToUtf8(*message);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::cerr << ": " << text;
    }
    std::cerr << '\n';
    return kExitFailure;
}

int ReportFailure(std::string_view message) {
    std::cerr << "wardline: " << message << '\n';
    return kExitFailure;
}

int ReportUsage(const CLI::App& command, std::string_view message) {
    // help() names a subcommand after the words it is given, so that its usage line reads
    // "wardline reg add" as it does for --help.
    std::string parents;
    // Walks up from the command to the root, putting each parent's name in front: for `add` under
    // `reg` under `wardline`, parents becomes "reg" and then "wardline reg".
    for (const CLI::App* parent = command.get_parent(); parent; parent = parent->get_parent())
        parents = parent->get_name() + (parents.empty() ? "" : " ") + parents;
    std::cerr << "wardline: " << message << "\n\n" << command.help(parents);
    return kExitUsage;
}

bool ModelPresent() {
    if (plat::model::Exists()) return true;
    const plat::model::OpenFailure failure = plat::model::LastOpenFailure();
    const std::string root = plat::model::Root().string();
    const std::string database = plat::model::DatabasePath().string();
    // The failure's detail in parentheses, or nothing when the failure carries none, so the
    // messages below read the same either way.
    const std::string why = failure.what.empty() ? "" : " (" + failure.what + ")";
    switch (failure.error) {
        case plat::ERROR_ACCESS_DENIED:
            ReportFailure("access denied to the workstation model at " + root + ": " + database +
                          " is for administrators only; run wardline as an administrator (root)");
            break;
        case plat::ERROR_FILE_CORRUPT:
            ReportFailure(database + " is damaged" + why +
                          ", so the workstation model cannot be read. Keep a copy of it to look "
                          "into; 'wardline machine init --force' replaces the whole workstation "
                          "(registry, services, devices, drive C: with the installed product and "
                          "its database, and the files of every medium)");
            break;
        case plat::ERROR_INVALID_DATA:
            ReportFailure(database + " is not a workstation model this tool can read" + why +
                          "; 'wardline machine init --force' replaces it with a new workstation");
            break;
        case plat::ERROR_FILE_NOT_FOUND:
        case plat::ERROR_PATH_NOT_FOUND:
        // ERROR_SUCCESS joins the not-found cases: when Exists() is false with no error recorded,
        // the model is treated as absent.
        case plat::ERROR_SUCCESS:
            ReportFailure("no workstation model at " + root + "; run 'wardline machine init'");
            break;
        // Any other error is printed with its system text; every path returns false.
        default:
            ReportError("cannot open the workstation model's database " + database + why,
                        failure.error);
    }
    return false;
}

}  // namespace wardline
