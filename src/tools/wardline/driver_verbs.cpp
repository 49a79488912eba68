/*
 * Defines the verbs spoken to the filter driver, each a named DriverVerb whose run function takes
 * an open control device. AddDriverVerbs registers their options into one shared VerbArgs and
 * hands the chosen verb to `selected` from the parse callback. Each run function then encodes a
 * request block from the parsed arguments and sends it with Control, which reports a failed
 * request by its NTSTATUS. Failures found before any request return the invalid-parameter status,
 * so a session's outcome line reads like a driver refusal. Actions are checked by a validator at
 * parse time and parsed again at run time to get their value.
 */
#include "driver_verbs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "device_names.h"
#include "driver_trace.h"
#include "errors.h"
#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"
#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"
#include "kavservicedll/kavfilter/sys/interface/FlagWords.h"
#include "platform/control_device.h"
#include "platform/error_text.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace wardline {

namespace {

using plat::DWORD;
using plat::device::ControlDevice;
using plat::text::ToUtf16;

// One instance serves every verb of a parent; fields are shared between verbs (volume, action),
// which works because only one verb is parsed per command line.
struct VerbArgs {
    std::string volume;
    std::string action;
    std::string deviceId;
    bool force = false;
    std::string processId;
    std::vector<std::string> files;
    bool json = false;
};

// Decimal, or hexadecimal after 0x; nothing else (no sign, no spaces).
template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
    // Examples: "42" gives 42 and "0x1F" gives 31. "0x" alone is read in base 10 and fails at the
    // 'x', and "4294967296" overflows a 32-bit value and gives nullopt.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // from_chars would accept a leading '-' for a signed Number; this check rejects a sign or a
    // blank, even after the 0x.
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// By CLI11's convention an empty string accepts the value; otherwise the text is the error shown.
CLI::Validator ActionValidator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::string error;
            return kavflt::ParseAction(text, error) ? "" : "ACTION " + error;
        },
        "ACTION");
}

std::string ActionHelp() {
    return "Action: " + kavflt::ActionSyntax();
}

// What the driver took, in words and as its number, so that either way of writing it can be
// checked against the other.
void PrintAction(const std::string& what, kavflt::KavAction action) {
    char number[8];
    std::snprintf(number, sizeof number, "0x%02X", static_cast<unsigned>(action));
    std::cout << what << ": " << kavflt::ActionWords(action) << " (" << number << ")\n";
}

CLI::Validator ProcessIdValidator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return ParseNumber<std::uint32_t>(text) ? "" : "PID must be a 32-bit process id";
        },
        "PID");
}

// System messages end with a line break, which is trimmed so the text fits inside one line of
// output.
std::string SystemText(plat::WinError error) {
    std::string text = "error " + std::to_string(error);
    if (const auto message = plat::SystemMessage(error)) {
        std::string narrow = plat::text::ToUtf8(*message);
        while (!narrow.empty() && (narrow.back() == '\n' || narrow.back() == '\r'))
            narrow.pop_back();
        text += ": " + narrow;
    }
    return text;
}

// One control request; a failure is reported with the driver's status.
VerbResult Control(ControlDevice& device, const std::string& verb, std::uint32_t code,
                   const std::vector<std::uint8_t>& input, void* output = nullptr,
                   DWORD outputSize = 0, DWORD* returned = nullptr) {
    // Takes the byte count when the caller does not ask for it.
    DWORD ignored = 0;
    if (device.IoControl(code, input.data(), static_cast<DWORD>(input.size()), output, outputSize,
                         returned ? returned : &ignored) != plat::ERROR_SUCCESS)
        return ReportNtStatus(verb, device.lastStatus());
    return {};
}

VerbResult LocalFailure(const std::string& message) {
    ReportFailure(message);
    return {kExitFailure, kavflt::STATUS_INVALID_PARAMETER};
}

VerbResult RunVersion(ControlDevice& device) {
    std::uint8_t version[4] = {};
    DWORD returned = 0;
    if (VerbResult r = Control(device, "version", kavflt::IOCTL_FILTER_GET_VERSION, {}, version,
                               sizeof version, &returned);
        r.exitCode != kExitOk)
        return r;
    // The length is checked before the bytes are decoded, since a shorter answer would leave the
    // zero fill in place of data.
    if (returned < sizeof version) return LocalFailure("version: the driver's answer is too short");
    // Two little-endian 16-bit halves: the bytes 02 00 05 00 print as 2.5.
    const unsigned major = version[0] | (version[1] << 8);
    const unsigned minor = version[2] | (version[3] << 8);
    std::cout << major << '.' << minor << '\n';
    return {};
}

// A path with a drive letter or a leading backslash is one of the model's Windows paths;
// anything else is a path of this host.
bool IsWindowsPath(std::string_view path) {
    // "C:\a.exe" and "\\server\x" count as Windows paths, "/tmp/a" does not; so does "a:b", which
    // matches the drive-letter form.
    return (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) &&
            path[1] == ':') ||
           (!path.empty() && path[0] == '\\');
}

// The first bytes of a file, as many as the white-list digest covers.
std::optional<std::vector<std::uint8_t>> ReadHead(const std::string& path, std::string& failure) {
    // A file shorter than the hashed size yields just its bytes, and the digest covers only those.
    std::vector<std::uint8_t> head(kavflt::kWhiteListHashedBytes);
    if (IsWindowsPath(path)) {
        plat::fs::File file;
        DWORD read = 0;
        plat::WinError e = file.Open(ToUtf16(path), plat::fs::GENERIC_READ,
                                     plat::fs::FILE_SHARE_READ | plat::fs::FILE_SHARE_WRITE,
                                     plat::fs::OPEN_EXISTING);
        // A single read is made here, while the host branch below loops until the head is full or
        // the file ends.
        if (!e) e = file.Read(head.data(), static_cast<DWORD>(head.size()), read);
        if (e) {
            failure = SystemText(e);
            return std::nullopt;
        }
        head.resize(read);
        return head;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failure = std::strerror(errno);
        return std::nullopt;
    }
    std::size_t filled = 0;
    while (filled < head.size()) {
        const ssize_t n = ::read(fd, head.data() + filled, head.size() - filled);
        // A read cut short by a signal is retried, not reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(filled);
    return head;
}

// The first file that cannot be read or hashed stops the verb before any request, so the driver's
// list stays as it was.
VerbResult RunWhiteList(ControlDevice& device, const std::vector<std::string>& files) {
    std::vector<kavflt::WhiteListFile> entries;
    for (const std::string& path : files) {
        std::string failure;
        const auto head = ReadHead(path, failure);
        if (!head) return LocalFailure("white-list: cannot read " + path + ": " + failure);
        kavflt::WhiteListFile entry;
        entry.name = ToUtf16(path);
        // The driver matches names by their last component after a backslash; a host path's
        // components are split by slashes.
        if (!IsWindowsPath(path)) std::replace(entry.name.begin(), entry.name.end(), u'/', u'\\');
        unsigned int size = 0;
        if (!EVP_Digest(head->data(), head->size(), entry.digest.data(), &size, EVP_md5(), nullptr))
            return LocalFailure("white-list: cannot compute the MD5 digest of " + path);
        entries.push_back(std::move(entry));
    }
    const std::vector<std::uint8_t> block = kavflt::EncodeWhiteList(entries);
    // An empty block is the encoder's refusal only when there were files; with no files, the empty
    // block is the request that clears the list.
    if (!files.empty() && block.empty())
        return LocalFailure("white-list: the list is too large for one request");
    return Control(device, "white-list", kavflt::IOCTL_FILTER_SET_FILE_WHITE_LIST, block);
}

}  // namespace

// The status is returned in the result so that a session prints it in its outcome line.
VerbResult ReportNtStatus(const std::string& what, std::uint32_t status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", status);
    std::cerr << "wardline: " << what << ": NTSTATUS " << code << " ("
              << SystemText(plat::device::WinErrorFromNtStatus(status)) << ")\n";
    return {kExitFailure, status};
}

void AddDriverVerbs(CLI::App& parent, const std::function<void(DriverVerb)>& selected) {
    // Shared by every callback and run function below, so the parsed values outlive this call.
    auto args = std::make_shared<VerbArgs>();

    CLI::App* version = parent.add_subcommand("version", "Print the driver's interface version");
    version->callback([selected] { selected({"version", RunVersion}); });

    CLI::App* setAction = parent.add_subcommand(
        "set-volume-action",
        "Set a volume's action, attaching the driver to the volume if needed, and print the "
        "action taken. As a number: bits 0-1 the access (0 allow, 1 read-only, 3 deny), 0x04 "
        "trace, 0x08 white list");
    setAction->add_option("volume", args->volume, "Volume: E:\\, E: or a volume name")->required();
    setAction->add_option("action", args->action, ActionHelp())
        ->required()
        ->check(ActionValidator());
    setAction->add_option("--device-id", args->deviceId,
                          std::string("The device that owns the volume, recorded with it: ") +
                              kDeviceNameHelp + "; a name of no device is recorded as it is");
    setAction->add_flag("--force", args->force,
                        "Attach even when the volume is not on external storage");
    // Runs once parsing is over, so `args` is filled; the verb is sent later, when `selected`'s
    // caller runs it.
    setAction->callback([selected, args] {
        selected({"set-volume-action", [args](ControlDevice& device) {
                      std::string error;
                      const auto action = kavflt::ParseAction(args->action, error);
                      if (!action) return LocalFailure("set-volume-action: ACTION " + error);
                      std::optional<std::string> deviceId = args->deviceId;
                      // An empty --device-id is sent empty. Otherwise the name is resolved as a
                      // label, which may keep an unknown name as it is; a refusal has already been
                      // reported by ResolveDeviceName.
                      if (!deviceId->empty() &&
                          !(deviceId = ResolveDeviceName(*deviceId, DeviceUse::Label,
                                                         "set-volume-action")))
                          return VerbResult{kExitFailure, kavflt::STATUS_INVALID_PARAMETER};
                      const std::vector<std::uint8_t> input = kavflt::EncodeSetVolumeAction(
                          ToUtf16(args->volume), *action, ToUtf16(*deviceId), args->force);
                      // The encoder returns an empty block when the volume or device names do not
                      // fit the request.
                      if (input.empty())
                          return LocalFailure("set-volume-action: the names are too long");
                      VerbResult result = Control(device, "set-volume-action",
                                                  kavflt::IOCTL_FILTER_SET_VOLUME_ACTION, input);
                      if (result.exitCode == kExitOk)
                          PrintAction(args->volume + " action", *action);
                      return result;
                  }});
    });

    CLI::App* defaultAction = parent.add_subcommand(
        "default-action",
        "Set the action of volumes the driver attaches to from now on, and print it");
    defaultAction->add_option("action", args->action, ActionHelp())
        ->required()
        ->check(ActionValidator());
    defaultAction->callback([selected, args] {
        selected({"default-action", [args](ControlDevice& device) {
                      std::string error;
                      const auto action = kavflt::ParseAction(args->action, error);
                      if (!action) return LocalFailure("default-action: ACTION " + error);
                      VerbResult result =
                          Control(device, "default-action", kavflt::IOCTL_FILTER_SET_DEFAULT_ACTION,
                                  kavflt::EncodeDefaultAction(*action));
                      if (result.exitCode == kExitOk) PrintAction("default action", *action);
                      return result;
                  }});
    });

    CLI::App* trusted = parent.add_subcommand(
        "trusted-process", "Add or remove a process the driver never denies and never traces");
    trusted->require_subcommand(1);
    // The same code builds both `add` and `remove`; `add` and `word` are captured by value for
    // each pass.
    for (const bool add : {true, false}) {
        const std::string word = add ? "add" : "remove";
        CLI::App* change = trusted->add_subcommand(
            word, add ? "Trust a process id (32 at most)" : "Stop trusting a process id");
        change->add_option("pid", args->processId, "Process id")
            ->required()
            ->check(ProcessIdValidator());
        change->callback([selected, args, add, word] {
            selected({"trusted-process " + word, [args, add, word](ControlDevice& device) {
                          // The validator has already accepted processId, so this parse yields a
                          // value.
                          return Control(device, "trusted-process " + word,
                                         kavflt::IOCTL_FILTER_PROCESS_LIST,
                                         kavflt::EncodeProcessListChange(
                                             *ParseNumber<std::uint32_t>(args->processId), add));
                      }});
        });
    }

    CLI::App* whiteList = parent.add_subcommand(
        "white-list",
        "Replace the file white list with these files (name as given, MD5 of the first 64 KiB); "
        "no files clears it. Paths with a drive letter are the model's, others this host's");
    // Not required: with no files, the verb clears the list.
    whiteList->add_option("files", args->files, "Files");
    whiteList->callback([selected, args] {
        selected({"white-list",
                  [args](ControlDevice& device) { return RunWhiteList(device, args->files); }});
    });

    CLI::App* stopTracing = parent.add_subcommand(
        "stop-tracing", "Clear a volume's trace bit and forget its open files");
    stopTracing->add_option("volume", args->volume, "Volume: E:\\, E: or a volume name")
        ->required();
    stopTracing->callback([selected, args] {
        selected({"stop-tracing", [args](ControlDevice& device) {
                      return Control(device, "stop-tracing",
                                     kavflt::IOCTL_FILTER_STOP_VOLUME_TRACING,
                                     kavflt::EncodeVolumeName(ToUtf16(args->volume)));
                  }});
    });

    CLI::App* trace = parent.add_subcommand(
        "trace",
        "Take every buffered trace record and print it under a header: sequence, time, "
        "operations (read, written, renamed, deleted, white-list-pending, joined with +), size, "
        "file, user, server, device id, tab-separated. Records are made only while a client "
        "holds the device and its open empties the buffer, so this is for a session");
    trace->add_flag("--json", args->json,
                    "One JSON object per record, with the operation flags also as a number");
    trace->callback([selected, args] {
        selected({"trace",
                  [json = args->json](ControlDevice& device) { return PrintTrace(device, json); }});
    });
}

}  // namespace wardline
