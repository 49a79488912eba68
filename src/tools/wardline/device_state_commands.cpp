/*
 * Registers the machine enable and disable verbs and carries them out. A device name is resolved
 * to an instance id as a device-tree node, that node is opened in a fresh device info set, and a
 * property-change request is handed to Setup's class installer. Parsing only stores a closure into
 * the shared action; the change itself happens when that action runs.
 */
#include "device_state_commands.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "device_names.h"
#include "errors.h"
#include "platform/setup.h"
#include "platform/text.h"

namespace wardline {

namespace {

namespace setup = plat::setup;

// ResolveDeviceName reports its own refusal, so a nullopt here only needs the failure exit code.
int RunChange(const std::string& name, bool enable) {
    if (!ModelPresent()) return kExitFailure;
    const std::optional<std::string> resolved = ResolveDeviceName(name, DeviceUse::Node);
    if (!resolved) return kExitFailure;
    const std::string& id = *resolved;
    const auto set = setup::DeviceInfoSet::CreateDeviceInfoList();
    setup::DeviceInfoData element;
    // A nonzero WinError means failure; an id the model does not know gets a short message instead
    // of the system text.
    if (const plat::WinError e = set->OpenDeviceInfo(plat::text::ToUtf16(id), element)) {
        if (e == setup::ERROR_NO_SUCH_DEVINST) return ReportFailure("no device " + id);
        return ReportError("cannot open device " + id, e);
    }
    // Device Manager changes the state for every hardware profile.
    setup::PropChangeParams params;
    params.classInstallHeader.installFunction = setup::DIF_PROPERTYCHANGE;
    params.stateChange = enable ? setup::DICS_ENABLE : setup::DICS_DISABLE;
    params.scope = setup::DICS_FLAG_GLOBAL;
    const char* verb = enable ? "enable" : "disable";
    // The parameters must be attached to the element before the class installer is called, since
    // the installer acts on what was set.
    plat::WinError e =
        set->SetClassInstallParams(element, &params.classInstallHeader, sizeof params);
    if (!e) e = set->CallClassInstaller(setup::DIF_PROPERTYCHANGE, element);
    if (e) return ReportError(std::string("cannot ") + verb + " " + id, e);
    // Read back after the installer ran, because its flags tell whether the change waits for a
    // restart.
    setup::DeviceInstallParams install;
    e = set->GetDeviceInstallParams(element, install);
    if (e) return ReportError(std::string("cannot read the install state of ") + id, e);
    std::cout << verb << "d " << id << '\n';
    if (install.flags & (setup::DI_NEEDRESTART | setup::DI_NEEDREBOOT))
        std::cout << "Windows must be restarted for the change to take effect\n";
    return kExitOk;
}

}  // namespace

void AddDeviceStateCommands(CLI::App& machine, Action& action) {
    for (const bool enable : {true, false}) {
        CLI::App* command = machine.add_subcommand(
            enable ? "enable" : "disable",
            enable ? "Enable a device node, as Device Manager does; a drive letter names the "
                     "disk the volume is on"
                   : "Disable a device node, as Device Manager does; its volumes go away. A drive "
                     "letter names the disk the volume is on");
        // Shared so that the option's storage outlives this loop pass; the callbacks hold a copy
        // and read it only after parsing has filled it.
        auto id = std::make_shared<std::string>();
        command->add_option("ID", *id, std::string("The device node: ") + kDeviceNameHelp)
            ->required();
        // The parse callback only selects; the device is changed when the caller later runs
        // `action`.
        command->callback(
            [&action, id, enable] { action = [id, enable] { return RunChange(*id, enable); }; });
    }
}

}  // namespace wardline
