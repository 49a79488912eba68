/*
 * Registers the machine subcommands that drive the device simulator and print the modelled device
 * tree. Templates are JSON files in the templates folder. Plug loads one, applies the command-line
 * overrides, plugs the device and broadcasts the change. Unplug resolves a name to a plugged
 * device's instance id and removes it, keeping or wiping its media files. The devices command
 * brings drive links in line, reads nodes and volumes, and prints the tree depth first or as JSON;
 * each Run function is stored into the caller's action by a CLI callback and runs after parsing.
 */
#include "device_commands.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "device_names.h"
#include "errors.h"
#include "platform/model/devtree_store.h"
#include "platform/model/drive_links.h"
#include "platform/model/model.h"
#include "platform/setup.h"
#include "platform/sim/device_sim.h"
#include "platform/sim/device_template.h"

namespace wardline {

namespace {

namespace devices = plat::devices;
namespace model = plat::model;
namespace fs = std::filesystem;

// Option values for plug; each string goes to PlugOptions unchanged, so an option not given is
// handed on as empty.
struct PlugArgs {
    std::string name;
    std::string vid, pid, serial, letter, content;
    std::optional<std::string> size;  // read here, so that no number is clamped on the way
};

// A medium's size in bytes: a positive decimal number within the 64-bit byte counts of the
// model's volumes. Empty when it is one, else what is wrong with it.
std::string ParseSize(const std::string& text, std::int64_t& size) {
    const char* end = text.data() + text.size();
    // from_chars accepts no leading '+' or whitespace, and stop marks where parsing ended: "12k"
    // stops before the 'k' and is refused below.
    const auto [stop, error] = std::from_chars(text.data(), end, size);
    // Out of range with no minus sign means too large; a number too negative falls through to the
    // general message.
    if (error == std::errc::result_out_of_range && !text.empty() && text[0] != '-')
        return "--size " + text + " is too large: a medium holds at most " +
               std::to_string(std::numeric_limits<std::int64_t>::max()) + " bytes";
    // Zero and negative numbers parse but fail size <= 0, so "0" and "-5" get the same message as
    // text that is not a number.
    if (text.empty() || error != std::errc() || stop != end || size <= 0)
        return "--size must be a positive whole number of bytes, not \"" + text + "\"";
    return {};
}

int RunTemplates() {
    std::vector<devices::DeviceTemplate> templates;
    std::string message;
    if (!devices::LoadTemplates(devices::TemplatesFolder(), templates, message))
        return ReportFailure(message);
    // Each template prints as name, tab, type, the form the templates subcommand's help describes.
    for (const auto& device : templates) std::cout << device.name << '\t' << device.type << '\n';
    return kExitOk;
}

std::string TemplateNames() {
    std::vector<devices::DeviceTemplate> templates;
    std::string message;
    std::string names;
    // A "?" stands in for the names when the templates cannot be loaded, since this only fills an
    // error message.
    if (!devices::LoadTemplates(devices::TemplatesFolder(), templates, message)) return "?";
    for (const auto& device : templates) names += (names.empty() ? "" : ", ") + device.name;
    return names;
}

// A failed broadcast leaves the model changed, so the message says so while the exit code reports
// failure.
int Report(const devices::Change& change) {
    if (const plat::WinError e = devices::Broadcast(change))
        return ReportError("the model changed, but its broadcast did not reach every listener", e);
    return kExitOk;
}

int RunPlug(const PlugArgs& args) {
    if (!ModelPresent()) return kExitFailure;
    const fs::path file = devices::TemplatesFolder() / (args.name + ".json");
    std::error_code ec;
    // A name containing '/' is refused as unknown, as is one with no regular file behind it; the
    // error_code overload turns a filesystem error into false instead of throwing.
    if (args.name.find('/') != std::string::npos || !fs::is_regular_file(file, ec))
        return ReportFailure("unknown device template \"" + args.name +
                             "\" (the templates are: " + TemplateNames() + ")");
    devices::DeviceTemplate device;
    std::string message;
    if (!devices::LoadTemplate(file, device, message)) return ReportFailure(message);
    devices::PlugOptions options;
    // options.size is set only when --size was given, after the text passes ParseSize.
    if (args.size) {
        std::int64_t size = 0;
        if (const std::string problem = ParseSize(*args.size, size); !problem.empty())
            return ReportFailure(problem);
        options.size = size;
    }
    options.vid = args.vid;
    options.pid = args.pid;
    options.serial = args.serial;
    options.letter = args.letter;
    options.content = args.content;
    devices::Change change;
    // A true result from Plug is taken as failure with message saying why; on success the new
    // instance id is printed before the broadcast.
    if (devices::Plug(device, options, change, message)) return ReportFailure(message);
    std::cout << change.instanceId << '\n';
    return Report(change);
}

int RunUnplug(const std::string& name, bool wipe) {
    if (!ModelPresent()) return kExitFailure;
    // Only a plugged device can be named here, by full id, id prefix or drive letter;
    // ResolveDeviceName prints its own refusal.
    const std::optional<std::string> id = ResolveDeviceName(name, DeviceUse::Plugged);
    if (!id) return kExitFailure;
    devices::Change change;
    std::string message;
    if (devices::Unplug(*id, change, message,
                        wipe ? devices::KeptFiles::Wipe : devices::KeptFiles::Keep))
        return ReportFailure(message);
    // The instance id printed comes from the change, not from the name the user typed.
    std::cout << "unplugged " << change.instanceId << (wipe ? "; its media were wiped" : "")
              << '\n';
    return Report(change);
}

// Gives "gone" when the node can no longer be queried, "disabled" or "enabled" with the problem
// code when it has a problem, and "started" otherwise.
std::string Status(const model::NodeRow& node) {
    plat::DWORD status = 0, problem = 0;
    if (plat::setup::CM_Get_DevNode_Status(status, problem, node.handle) != plat::setup::CR_SUCCESS)
        return "gone";
    if (status & plat::setup::DN_HAS_PROBLEM)
        return std::string(problem == plat::setup::CM_PROB_DISABLED ? "disabled" : "enabled") +
               " problem " + std::to_string(problem);
    return "started";
}

int RunDevices(bool asJson) {
    if (!ModelPresent()) return kExitFailure;
    // Listing the tree also repairs the drive letters an interrupted change left behind.
    if (const plat::WinError e = model::SyncDriveLinks())
        ReportError("cannot bring the drive letters in line with the volumes", e);
    // A failed drive-letter sync above is reported, but the listing goes on, since the tree may
    // still be readable.
    std::vector<model::NodeRow> nodes;
    std::vector<model::VolumeRow> volumes;
    if (const plat::WinError e = model::ReadDeviceTree(nodes, volumes))
        return ReportError("cannot read the device tree", e);
    // Children keep the order ReadDeviceTree gave them; nodes whose parent is 0 are the tops of
    // the tree.
    std::map<plat::DWORD, std::vector<const model::NodeRow*>> children;
    for (const model::NodeRow& node : nodes) children[node.parent].push_back(&node);
    // Only volumes with a letter are kept, keyed by their volume node, each written with a colon,
    // as in "E:".
    std::map<plat::DWORD, std::vector<std::string>> letters;
    for (const model::VolumeRow& volume : volumes) {
        if (!volume.letter.empty()) letters[volume.volumeNode].push_back(volume.letter + ":");
    }
    // Depth first, each node before its children, as the tree is drawn.
    nlohmann::json list = nlohmann::json::array();
    // Held in a std::function so the lambda can call itself for children; depth gives two spaces
    // of indent per level.
    const std::function<void(const model::NodeRow&, const std::string&, int)> print =
        [&](const model::NodeRow& node, const std::string& parent, int depth) {
            // The root gets no status query, an empty JSON status, and no class, service or
            // letters in the text form.
            const bool root = node.handle == model::kRootHandle;
            if (asJson) {
                list.push_back({{"instance_id", node.instanceId},
                                {"parent", parent},
                                {"class", node.className},
                                {"service", node.service},
                                {"status", root ? "" : Status(node)},
                                {"letters", letters[node.handle]}});
            } else {
                std::cout << std::string(2 * depth, ' ') << node.instanceId;
                if (!root) {
                    std::cout << "  class=" << (node.className.empty() ? "-" : node.className)
                              << " service=" << (node.service.empty() ? "-" : node.service) << " "
                              << Status(node);
                    for (const std::string& letter : letters[node.handle])
                        std::cout << ' ' << letter;
                }
                std::cout << '\n';
            }
            // Each child's JSON entry records this node's instance id as its parent.
            for (const model::NodeRow* child : children[node.handle])
                print(*child, node.instanceId, depth + 1);
        };
    // Every top-level node is walked in turn; the JSON array is printed once, after the whole
    // walk.
    for (const model::NodeRow* top : children[0]) print(*top, "", 0);
    if (asJson) std::cout << list.dump(2) << '\n';
    return kExitOk;
}

}  // namespace

void AddDeviceCommands(CLI::App& machine, Action& action) {
    CLI::App* templates = machine.add_subcommand(
        "templates", "List the device templates: NAME<TAB>device type number");
    // RunTemplates takes no options, so the function itself becomes the action.
    templates->callback([&action] { action = RunTemplates; });

    CLI::App* plug = machine.add_subcommand(
        "plug", "Plug a device made from TEMPLATE in; prints its instance id");
    // The options bind into a shared PlugArgs that the action also holds, so their values survive
    // until the action runs after parsing.
    auto args = std::make_shared<PlugArgs>();
    plug->add_option("TEMPLATE", args->name, "Template name (see 'machine templates')")->required();
    plug->add_option("--vid", args->vid, "USB vendor id, hexadecimal");
    plug->add_option("--pid", args->pid, "USB product id, hexadecimal");
    plug->add_option("--serial", args->serial, "Serial number");
    plug->add_option("--letter", args->letter,
                     "Drive letter of the first volume; the other volumes take the next free "
                     "letters from E: on");
    plug->add_option("--content", args->content,
                     "Folder copied onto the first volume, over the files it kept; it must fit "
                     "in the volume");
    plug->add_option("--size", args->size,
                     "Size in bytes of the medium the first volume is on; several partitions on "
                     "it share the size in the template's proportions");
    plug->footer(
        "A device with a serial number keeps the files of its media across unplug and plug, "
        "by its template, vendor id, product id and serial number, as a real stick does; "
        "'unplug --wipe' discards them.");
    plug->callback([&action, args] { action = [args] { return RunPlug(*args); }; });

    CLI::App* unplug = machine.add_subcommand(
        "unplug",
        "Unplug a device that plug added, named by the instance id plug printed, its first "
        "characters or a drive letter; its media keep their files for its next plug");
    // The id and flag live in shared pointers for the same reason: CLI binds them now and the
    // action reads them later.
    auto id = std::make_shared<std::string>();
    auto wipe = std::make_shared<bool>(false);
    unplug->add_option("ID", *id, std::string("The plugged device: ") + kDeviceNameHelp)
        ->required();
    unplug->add_flag("--wipe", *wipe, "Discard the files of the device's media for good");
    unplug->callback(
        [&action, id, wipe] { action = [id, wipe] { return RunUnplug(*id, *wipe); }; });

    CLI::App* list = machine.add_subcommand(
        "devices",
        "Print the device tree: instance id, class, service, status (started, disabled or the "
        "problem code) and drive letters");
    auto asJson = std::make_shared<bool>(false);
    list->add_flag("--json", *asJson,
                   "A JSON array of the nodes, each with its parent's instance id, instead of "
                   "the tree");
    list->callback([&action, asJson] { action = [asJson] { return RunDevices(*asJson); }; });
}

}  // namespace wardline
