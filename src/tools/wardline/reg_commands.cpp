/*
 * Implements the query, add and delete subcommands of `wardline reg`, whose reg.exe-style
 * arguments CLI11 does not parse. AddRegCommands registers the three subcommands as prefix
 * commands, so CLI11 leaves every word after the subcommand name in remaining(). The stored action
 * later hands those words to RunQuery, RunAdd or RunDelete. Each runner first checks the words
 * with ParseRegArgs, limited to its own switch letters, and the key with ParseKey, reporting usage
 * errors before ModelPresent is checked. It then opens or creates the key through plat::reg, using
 * EncodeRegData to turn /d into bytes and FormatRegData to print values.
 */
#include "reg_commands.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "errors.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "reg_args.h"
#include "reg_data.h"

namespace wardline {

namespace {

using namespace plat::reg;
using plat::DWORD;
using plat::WinError;
using plat::text::ToUtf16;
using plat::text::ToUtf8;

// Printed by add and delete after a successful write or deletion, as the last line of output.
constexpr const char* kSuccess = "The operation completed successfully.";
// The types add accepts for /t. A name that TypeFromName does know but that is not in this list is
// still rejected, with the same usage message as an unknown name.
constexpr DWORD kWritableTypes[] = {REG_SZ,    REG_EXPAND_SZ, REG_DWORD,
                                    REG_QWORD, REG_BINARY,    REG_MULTI_SZ};

// A key path split into its hive and the subkey under it, both ready for the UTF-16 registry
// calls; ParseKey fills it.
struct KeyName {
    Hive hive = Hive::LocalMachine;
    std::u16string subkey;
};

bool ParseKey(const std::string& text, KeyName& key) {
    // Converts the UTF-8 argument and lets ParseKeyPath split off the hive; a false return makes
    // the callers report InvalidKey as a usage error.
    return ParseKeyPath(ToUtf16(text), key.hive, key.subkey);
}

std::string InvalidKey(const std::string& text) {
    return "invalid key name '" + text + "': it starts with HKLM, HKCR or HKU";
}

// reg.exe shows the unnamed value as "(Default)".
std::string ValueLabel(const std::string& name) {
    // An empty name is the key's unnamed value, so `/v ""` and an unnamed value from Values both
    // print as (Default).
    return name.empty() ? "(Default)" : name;
}

std::string ValueInKey(const RegArgs& args) {
    // Dereferences valueName without a check, so callers use it only after /v is known to be
    // present. For example, an empty name with key HKLM\X gives `value "(Default)" in HKLM\X`.
    return "value \"" + ValueLabel(*args.valueName) + "\" in " + args.key;
}

void PrintValue(const Value& value) {
    // One result line in reg.exe layout: four spaces before the name and between the name, the
    // type label and the formatted data.
    std::cout << "    " << ValueLabel(ToUtf8(value.name)) << "    " << RegTypeLabel(value.type)
              << "    " << FormatRegData(value.type, value.data) << '\n';
}

// query accepts only /v. With /v it prints the key path and that one value. Without it, it prints
// every value, then every subkey as a full path, with a blank line between the two groups only
// when there are subkeys.
int RunQuery(const CLI::App& command, const std::vector<std::string>& words) {
    RegArgs args;
    std::string message;
    if (!ParseRegArgs(words, "v", args, message)) return ReportUsage(command, message);
    KeyName name;
    if (!ParseKey(args.key, name)) return ReportUsage(command, InvalidKey(args.key));
    // Checked only after parsing, so bad arguments are reported even where the model is absent;
    // this function prints nothing more on that path.
    if (!ModelPresent()) return kExitFailure;

    Key key;
    if (const WinError e = Key::Open(name.hive, name.subkey, key))
        return ReportError("cannot open " + args.key, e);
    if (args.valueName) {
        Value value;
        if (const WinError e = key.QueryValue(ToUtf16(*args.valueName), value))
            return ReportError("cannot read " + ValueInKey(args), e);
        std::cout << ToUtf8(key.path()) << '\n';
        PrintValue(value);
        return kExitOk;
    }
    std::vector<Value> values;
    // Values and subkeys are both fetched before anything is printed, so a failure in either
    // produces the error alone and no partial listing.
    if (const WinError e = key.Values(values))
        return ReportError("cannot list the values of " + args.key, e);
    std::vector<std::u16string> subkeys;
    if (const WinError e = key.SubKeys(subkeys))
        return ReportError("cannot list the subkeys of " + args.key, e);
    std::cout << ToUtf8(key.path()) << '\n';
    for (const Value& value : values) PrintValue(value);
    if (!subkeys.empty()) std::cout << '\n';
    // Subkey lines are built from key.path() plus a backslash, so their form follows the opened
    // key rather than the text that was typed.
    for (const std::u16string& subkey : subkeys)
        std::cout << ToUtf8(key.path()) << '\\' << ToUtf8(subkey) << '\n';
    return kExitOk;
}

// add requires /v. /t defaults to REG_SZ and a missing /d to the empty string, which EncodeRegData
// accepts for the text types and REG_BINARY but rejects for REG_DWORD and REG_QWORD.
int RunAdd(const CLI::App& command, const std::vector<std::string>& words) {
    RegArgs args;
    std::string message;
    if (!ParseRegArgs(words, "vtdf", args, message)) return ReportUsage(command, message);
    if (!args.valueName) return ReportUsage(command, "/v NAME is missing");
    KeyName name;
    if (!ParseKey(args.key, name)) return ReportUsage(command, InvalidKey(args.key));
    DWORD type = REG_SZ;
    if (args.type) {
        bool writable = false;
        // An unknown name leaves writable false, and so does a known type outside kWritableTypes;
        // the loop ORs in a match with each allowed type.
        if (TypeFromName(*args.type, type)) {
            for (const DWORD candidate : kWritableTypes) writable = writable || candidate == type;
        }
        if (!writable)
            return ReportUsage(command, "invalid type '" + *args.type +
                                            "': REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, "
                                            "REG_BINARY or REG_MULTI_SZ");
    }
    std::vector<std::uint8_t> data;
    // The data is encoded before the model check and before any key is created, so a malformed /d
    // stops the command before any registry call.
    if (!EncodeRegData(type, args.data.value_or(""), data, message))
        return ReportUsage(command, message);
    if (!ModelPresent()) return kExitFailure;

    Key key;
    // Create is used rather than Open so that a missing key is made; the existence check below
    // runs on the created or opened key.
    if (const WinError e = Key::Create(name.hive, name.subkey, key))
        return ReportError("cannot create " + args.key, e);
    const std::u16string valueName = ToUtf16(*args.valueName);
    if (!args.force) {
        // reg.exe asks before it overwrites; with no one to ask, only /f may.
        Value existing;
        // ERROR_SUCCESS means the value exists and blocks the write, and ERROR_FILE_NOT_FOUND lets
        // the write go ahead. Any other code stops the command with that error.
        const WinError e = key.QueryValue(valueName, existing);
        if (e == plat::ERROR_SUCCESS)
            return ReportFailure(ValueInKey(args) + " already exists; add /f to overwrite it");
        if (e != plat::ERROR_FILE_NOT_FOUND)
            return ReportError("cannot read " + ValueInKey(args), e);
    }
    // With /f the existence check is skipped entirely, so this call writes over whatever the value
    // held.
    if (const WinError e =
            key.SetValue(valueName, type, data.data(), static_cast<DWORD>(data.size())))
        return ReportError("cannot write " + ValueInKey(args), e);
    std::cout << kSuccess << '\n';
    return kExitOk;
}

// delete takes /v and /f. The value is read before /f is looked at, so a missing key or value is
// reported as a read error even without /f. Only an existing value reaches the message asking for
// /f.
int RunDelete(const CLI::App& command, const std::vector<std::string>& words) {
    RegArgs args;
    std::string message;
    if (!ParseRegArgs(words, "vf", args, message)) return ReportUsage(command, message);
    if (!args.valueName) return ReportUsage(command, "/v NAME is missing");
    KeyName name;
    if (!ParseKey(args.key, name)) return ReportUsage(command, InvalidKey(args.key));
    if (!ModelPresent()) return kExitFailure;

    Key key;
    if (const WinError e = Key::Open(name.hive, name.subkey, key))
        return ReportError("cannot open " + args.key, e);
    const std::u16string valueName = ToUtf16(*args.valueName);
    Value existing;
    if (const WinError e = key.QueryValue(valueName, existing))
        return ReportError("cannot read " + ValueInKey(args), e);
    // reg.exe asks before it deletes; with no one to ask, only /f may.
    if (!args.force)
        return ReportFailure("deleting " + ValueInKey(args) +
                             " needs /f, as there is no prompt to confirm it");
    if (const WinError e = key.DeleteValue(valueName))
        return ReportError("cannot delete " + ValueInKey(args), e);
    std::cout << kSuccess << '\n';
    return kExitOk;
}

using RegRunner = int (*)(const CLI::App&, const std::vector<std::string>&);

// CLI11 knows no "/v" switches, so the words after the subcommand are read by ParseRegArgs.
void AddRegCommand(CLI::App& reg, Action& action, const char* name, const char* description,
                   const char* syntax, RegRunner run) {
    // prefix_command makes CLI11 stop at the first positional word and keep it and everything
    // after it in remaining(), so switches such as /v never reach CLI11's own option parsing.
    CLI::App* command = reg.add_subcommand(name, description);
    command->prefix_command();
    command->footer(std::string("Syntax: wardline reg ") + name + " " + syntax);
    // The callback runs during parsing and only stores the work in `action`. The init-capture
    // copies the remaining words into the closure, and the runner is called only when the caller
    // invokes the action.
    command->callback([&action, command, run] {
        action = [command, run, words = command->remaining()] { return run(*command, words); };
    });
}

}  // namespace

void AddRegCommands(CLI::App& app, Action& action) {
    // require_subcommand(1) demands exactly one of query, add or delete after `reg`. The footer
    // shares the KEY and type syntax across all three help pages.
    CLI::App* reg = app.add_subcommand("reg", "Query and edit the registry of the model");
    reg->require_subcommand(1);
    reg->footer(
        "KEY is a full key path such as HKLM\\SOFTWARE\\Kestrova\\QOR (HKLM, HKCR, HKU).\n"
        "Types: REG_SZ, REG_EXPAND_SZ, REG_DWORD and REG_QWORD (decimal or 0x hex), REG_BINARY "
        "(hex digits), REG_MULTI_SZ (items separated by \\0).");
    AddRegCommand(*reg, action, "query", "Print a value, or every value and subkey of a key",
                  "KEY [/v NAME]", RunQuery);
    AddRegCommand(*reg, action, "add", "Write a value, creating the key when it is missing",
                  "KEY /v NAME [/t TYPE] [/d DATA] [/f]\n/t defaults to REG_SZ; /f overwrites "
                  "an existing value",
                  RunAdd);
    AddRegCommand(*reg, action, "delete", "Delete a value",
                  "KEY /v NAME /f\n/f is required, as there is no prompt to confirm the deletion",
                  RunDelete);
}

}  // namespace wardline
