#include "errors.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "platform/error_text.h"
#include "platform/model/model.h"
#include "platform/text.h"

namespace wardline {

int ReportError(std::string_view what, plat::WinError code) {
    std::cerr << "wardline: " << what << ": error " << code;
    if (const auto message = plat::SystemMessage(code)) {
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
    for (const CLI::App* parent = command.get_parent(); parent; parent = parent->get_parent())
        parents = parent->get_name() + (parents.empty() ? "" : " ") + parents;
    std::cerr << "wardline: " << message << "\n\n" << command.help(parents);
    return kExitUsage;
}

bool ModelPresent() {
    if (plat::model::Exists()) return true;
    ReportFailure("no workstation model at " + plat::model::Root().string() +
                  "; run 'wardline machine init'");
    return false;
}

}  // namespace wardline
