/*
 * Builds the `machine` command group: `init` and `install` here, plus the state and device
 * commands added from elsewhere. Each subcommand's callback only stores the work in `action`, so
 * nothing runs during the parse. require_subcommand(1) makes `machine` alone a usage error.
 * RunInit creates the default workstation model and reports a refusal to replace an existing one
 * apart from other failures.
 */
#include "machine_commands.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "device_commands.h"
#include "device_state_commands.h"
#include "errors.h"
#include "machine_install.h"
#include "machine_state_commands.h"
#include "platform/model/model.h"
#include "platform/sim/machine_init.h"

namespace wardline {

namespace {

int RunInit(bool force) {
    std::string message;
    // A nonzero WinError means the model was not created; the message it fills is printed when
    // non-empty, else a generic text.
    if (const plat::WinError e = plat::model::InitDefaultMachine(force, message)) {
        // The refusal to replace an existing model says all there is to say.
        if (e == plat::ERROR_ALREADY_EXISTS) return ReportFailure(message);
        return ReportError(message.empty() ? "cannot create the workstation model" : message, e);
    }
    std::cout << "created the workstation model at " << plat::model::Root().string() << '\n';
    return kExitOk;
}

}  // namespace

void AddMachineCommands(CLI::App& app, Action& action) {
    CLI::App* machine =
        app.add_subcommand("machine", "Create the workstation model and install the product");
    machine->require_subcommand(1);

    CLI::App* init = machine->add_subcommand(
        "init", "Lay out the default workstation at $WARDLINE_MACHINE (./.wardline/machine)");
    // The flag's value lives in a shared_ptr so that the callback and the stored action, which run
    // after this function returns, read what CLI11 parsed.
    auto force = std::make_shared<bool>(false);
    init->add_flag("--force", *force,
                   "Replace an existing model, deleting everything in it: registry, devices, "
                   "drive C: with the product and its database, and the files of every medium");
    init->callback([&action, force] { action = [force] { return RunInit(*force); }; });

    CLI::App* install = machine->add_subcommand(
        "install",
        "Copy the deliverables beside this tool into C:\\Program Files\\Kestrova\\QOR and "
        "register their services");
    // RunInstall takes no arguments, so it is assigned to action directly.
    install->callback([&action] { action = RunInstall; });

    AddMachineStateCommands(*machine, action);
    AddDeviceCommands(*machine, action);
    AddDeviceStateCommands(*machine, action);
}

}  // namespace wardline
