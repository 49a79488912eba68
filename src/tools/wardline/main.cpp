// wardline: the workstation model, service control and registry editing from the command line.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "action.h"
#include "console_commands.h"
#include "driver_commands.h"
#include "errors.h"
#include "log_command.h"
#include "machine_commands.h"
#include "notifier_command.h"
#include "otp_commands.h"
#include "path_command.h"
#include "qor/ProductInfo.h"
#include "reg_commands.h"
#include "service_commands.h"
#include "signing_commands.h"

namespace {

// The innermost subcommand the parser got to: its usage is the one that helps after an error.
const CLI::App& SelectedCommand(const CLI::App& app) {
    const CLI::App* command = &app;
    for (auto selected = command->get_subcommands(); !selected.empty();
         selected = command->get_subcommands())
        command = selected.front();
    return *command;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Wardline Varod workstation tool: model, services and registry", "wardline"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("wardline ") + product::kVersionNarrow);
    wardline::Action action;
    wardline::AddMachineCommands(app, action);
    wardline::AddServiceCommands(app, action);
    wardline::AddRegCommands(app, action);
    wardline::AddDriverCommands(app, action);
    wardline::AddConsoleCommands(app, action);
    wardline::AddOtpCommands(app, action);
    wardline::AddLogCommand(app, action);
    wardline::AddNotifierCommand(app, action);
    wardline::AddPathCommand(app, action);
    wardline::AddSigningCommands(app, action);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help requests come through here too, with a success code.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        // CLI11 reports a missing subcommand before a word it did not know, which reads
        // wrongly for "wardline frobnicate".
        const CLI::App& command = SelectedCommand(app);
        const auto unknown = command.remaining();
        if (unknown.empty()) return wardline::ReportUsage(command, e.what());
        const char* kind = command.get_require_subcommand_min() > 0 ? "unknown command '"
                                                                    : "unexpected argument '";
        return wardline::ReportUsage(command, kind + unknown.front() + "'");
    }
    try {
        return action();
    } catch (const std::exception& e) {
        return wardline::ReportFailure(e.what());
    }
}
