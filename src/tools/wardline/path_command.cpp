/*
 * Converts paths in both directions between the workstation's Windows form and this host's file
 * system, using the platform path mapping. The direction is chosen by the shape of the argument.
 * The workstation model must be present for either conversion.
 */
#include "path_command.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "errors.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace wardline {

namespace {

struct PathArgs {
    std::string path;
};

// A path with a drive letter is the workstation's; anything else is taken as a host path and
// shown as the workstation sees it.
int RunPath(const PathArgs& args) {
    if (!ModelPresent()) return kExitFailure;
    // Example: "C:\Windows" has ':' second and is converted to a host path, while "./x" is made
    // absolute against the current directory and shown in Windows form.
    const bool windowsPath = args.path.size() >= 2 && args.path[1] == ':';
    if (!windowsPath) {
        std::cout << plat::text::ToUtf8(
                         plat::paths::ToWindows(std::filesystem::absolute(args.path)))
                  << '\n';
        return kExitOk;
    }
    const std::optional<std::filesystem::path> host =
        plat::paths::ToHost(plat::text::ToUtf16(args.path));
    // ToHost gives nothing when the letter is not mapped. substr(0, 2) names the drive, for
    // example "D:".
    if (!host)
        return ReportFailure("the workstation has no drive " + args.path.substr(0, 2) +
                             ": plug a device with --letter or give a path on C:");
    std::cout << host->string() << '\n';
    return kExitOk;
}

}  // namespace

void AddPathCommand(CLI::App& app, Action& action) {
    auto args = std::make_shared<PathArgs>();
    CLI::App* path = app.add_subcommand(
        "path",
        "Print the host path of a workstation path (C:\\...), or the workstation path of "
        "a host path");
    path->add_option("path", args->path, "A path such as 'C:\\Windows\\System32'")->required();
    path->callback([&action, args] { action = [args] { return RunPath(*args); }; });
}

}  // namespace wardline
