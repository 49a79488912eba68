/*
 * Defines the console subcommands that talk to the running service: raw requests, the device
 * report, the rights list, single settings and the offline-code request. AddConsoleCommands binds
 * options into one shared ConsoleArgs. When a subcommand is chosen, it sets the caller's action to
 * a Run function that reads those fields after parsing. Each Run function sends a text request
 * through AskService or AskServiceVerbatim, splits the tab-separated reply with SplitRows, and
 * prints an aligned table or, with --json, a JSON document. A failure to reach the service or a
 * refusal gives kExitFailure.
 */
#include "console_commands.h"

#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "console_client.h"
#include "errors.h"
#include "right_words.h"
#include "setting_value.h"

namespace wardline {

namespace {

using nlohmann::json;

// Filled by the command line for whichever subcommand runs; each Run function reads only the
// fields its subcommand binds.
struct ConsoleArgs {
    std::string command;
    std::string name;
    std::string type;
    std::string value;
    std::string file;
    bool json = false;
};

// The fields of a device line of the service's device report, by position.
enum DeviceField : size_t {
    kIndex = 0,
    kInstanceId = 5,
    kDescription = 7,
    kFriendlyName = 8,
    kRight = 14,
    kDeviceType = 16,
    kConnected = 17,
    kLetters = 19,
    // Minimum field count for a row to be taken as a device line; shorter rows, such as a blank
    // one, are skipped.
    kDeviceFields = 23,
};

// Gives an empty string for a missing field, so short rows read as blanks instead of going out of
// range.
std::string Field(const std::vector<std::string>& row, size_t index) {
    return index < row.size() ? row[index] : std::string();
}

int RunRaw(const ConsoleArgs& args) {
    std::string reply;
    // The verbatim form passes the service's access-denied reply through as data, since here the
    // reply itself is the output.
    if (!AskServiceVerbatim(args.command, reply)) return kExitFailure;
    if (args.json) {
        std::cout << json{{"request", args.command}, {"reply", reply}}.dump(2) << '\n';
        return kExitOk;
    }
    std::cout << reply;
    // A newline is added only when the reply lacks one, so the output always ends a line.
    if (reply.empty() || reply.back() != '\n') std::cout << '\n';
    return kExitOk;
}

int RunDevices(const ConsoleArgs& args) {
    std::string reply;
    if (!AskService("GET:LISTALL", reply)) return kExitFailure;
    std::vector<std::vector<std::string>> table;
    json list = json::array();
    for (const auto& row : SplitRows(reply)) {
        if (row.size() < kDeviceFields) continue;
        // The friendly name is preferred; the description stands in when it is empty.
        const std::string name = Field(row, kFriendlyName).empty() ? Field(row, kDescription)
                                                                   : Field(row, kFriendlyName);
        const bool connected = Field(row, kConnected) == "1";
        // The table shows the right as a word from RightWord, while the JSON below keeps the
        // service's raw right field.
        table.push_back({Field(row, kIndex), name, Field(row, kInstanceId), Field(row, kDeviceType),
                         Field(row, kLetters), RightWord(Field(row, kRight)),
                         connected ? "yes" : "no"});
        // Index and type are converted to numbers for JSON, so they must be decimal text; the
        // table keeps them as text.
        list.push_back({{"index", std::stoul(Field(row, kIndex))},
                        {"name", name},
                        {"instance_id", Field(row, kInstanceId)},
                        {"type", std::stoul(Field(row, kDeviceType))},
                        {"letters", Field(row, kLetters)},
                        {"right", Field(row, kRight)},
                        {"connected", connected}});
    }
    if (args.json) {
        std::cout << list.dump(2) << '\n';
        return kExitOk;
    }
    PrintTable({"#", "NAME", "INSTANCE ID", "TYPE", "LETTER", "RIGHT", "CONNECTED"}, table);
    return kExitOk;
}

int RunRightsGet(const ConsoleArgs& args) {
    std::string reply;
    if (!AskService("GET:RIGHTS:", reply)) return kExitFailure;
    const std::vector<std::string> header = {"TYPE",  "VID",        "PID",        "SERIAL",
                                             "RIGHT", "WHITE-LIST", "FILE TYPES", "RULE"};
    std::vector<std::vector<std::string>> rows = SplitRows(reply);
    json list = json::array();
    for (auto& row : rows) {
        json entry;
        // JSON entries take the raw fields keyed by the table headings and are built before the
        // right becomes a word, so JSON keeps the code while the table shows the word.
        for (size_t c = 0; c < header.size(); ++c) entry[header[c]] = Field(row, c);
        list.push_back(entry);
        // The fifth field is the right; rows too short to have one print unchanged.
        if (row.size() > 4) row[4] = RightWord(row[4]);
    }
    if (args.json) {
        std::cout << list.dump(2) << '\n';
        return kExitOk;
    }
    PrintTable(header, rows);
    return kExitOk;
}

// The file's lines as the service takes them: fields separated by tabs or commas, the right
// (fifth field) as a word or a code.
int RunRightsSet(const ConsoleArgs& args) {
    std::ifstream in(args.file);
    if (!in) return ReportFailure("cannot read '" + args.file + "': give a file of rights lines");
    std::string request = "PUT:RIGHTS:";
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // Dropping a carriage return lets files with CRLF line ends parse like LF ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines and lines starting with '#' are skipped but still counted, so error messages
        // carry the file's own line numbers.
        if (line.empty() || line.front() == '#') continue;
        // Commas become tabs, so a field cannot contain a comma; "a,b,c" and "a\tb\tc" send the
        // same line.
        for (char& c : line)
            if (c == ',') c = '\t';
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        // Only the right is rewritten, a word such as read-only becoming its code via RightCode.
        // An unknown word stops the whole file before anything is sent.
        if (fields.size() > 4) {
            const auto code = RightCode(fields[4]);
            if (!code)
                return ReportFailure(args.file + ":" + std::to_string(number) +
                                     ": unknown right '" + fields[4] +
                                     "': use allow, read-only, deny or a code");
            fields[4] = std::to_string(*code);
        }
        std::string joined;
        for (size_t i = 0; i < fields.size(); ++i) joined += (i ? "\t" : "") + fields[i];
        request += joined + "\n";
    }
    // Removes only the last line's newline; a file with no rights lines sends just the prefix,
    // whose last character is the colon.
    if (request.back() == '\n') request.pop_back();
    std::string reply;
    if (!AskService(request, reply)) return kExitFailure;
    if (args.json) {
        std::cout << json{{"reply", reply}}.dump(2) << '\n';
    } else {
        std::cout << "rights from " << args.file << ": " << reply << '\n';
    }
    // Anything but the exact reply OK counts as failure, though the reply has been printed either
    // way.
    return reply == "OK" ? kExitOk : kExitFailure;
}

// Maps the service's setting type codes to the words the set command accepts; an unknown code is
// shown as it is.
std::string SettingTypeWord(const std::string& code) {
    if (code == "3") return "dword";
    if (code == "5") return "qword";
    if (code == "10") return "string";
    if (code == "12") return "binary";
    return code;
}

int RunSettingGet(const ConsoleArgs& args) {
    std::string reply;
    if (!AskService("GET:SETTING:" + args.name, reply)) return kExitFailure;
    // The reply is TYPE:VALUE split at the first colon, so a value may contain colons: "10:a:b"
    // gives type string and value "a:b".
    const size_t colon = reply.find(':');
    if (reply.empty() || colon == std::string::npos)
        return ReportFailure("the setting '" + args.name +
                             "' is not set: 'wardline setting set NAME TYPE VALUE' sets it");
    const std::string type = SettingTypeWord(reply.substr(0, colon));
    const std::string value = reply.substr(colon + 1);
    if (args.json) {
        std::cout << json{{"name", args.name}, {"type", type}, {"value", value}}.dump(2) << '\n';
        return kExitOk;
    }
    PrintTable({"NAME", "TYPE", "VALUE"}, {{args.name, type, value}});
    return kExitOk;
}

int RunSettingSet(const ConsoleArgs& args) {
    std::string error;
    const auto setting = CheckSettingValue(args.name, args.type, args.value, error);
    if (!setting) return ReportFailure(error);
    std::string reply;
    // The value goes out as typed; CheckSettingValue supplies the type code and, in stored, what
    // the read-back is expected to equal.
    if (!AskService("PUT:SETTING:" + args.name + ":" + setting->typeCode + ":" + args.value, reply))
        return kExitFailure;
    // The service answers "1" whether or not the write took: read it back to tell. Binary data
    // comes back in the service's own base64, which may spell the same bytes otherwise.
    std::string stored;
    if (!AskService("GET:SETTING:" + args.name, stored)) return kExitFailure;
    // For binary (code 12) only the "12:" prefix is compared, because the base64 read back may
    // spell the same bytes differently; every other type must read back exactly as
    // setting->stored.
    const bool took = setting->typeCode == "12" ? stored.starts_with(setting->typeCode + ":")
                                                : stored == setting->stored;
    if (args.json)
        std::cout << json{{"name", args.name}, {"stored", took}, {"value", stored}}.dump(2) << '\n';
    else
        std::cout << args.name << ": " << (took ? "set" : "not set") << '\n';
    // The result line is printed before a failed write is reported, so the output says "not set"
    // as well as the failure.
    return took ? kExitOk : ReportFailure("the service did not store '" + args.name + "'");
}

int RunSettingRemove(const ConsoleArgs& args) {
    std::string reply;
    if (!AskService("REMOVE:SETTING:" + args.name, reply)) return kExitFailure;
    // Only the reply 1 counts as removed; any other reply is shown as "was not set" and exits with
    // failure.
    const bool removed = reply == "1";
    if (args.json)
        std::cout << json{{"name", args.name}, {"removed", removed}}.dump(2) << '\n';
    else
        std::cout << args.name << ": " << (removed ? "removed" : "was not set") << '\n';
    return removed ? kExitOk : kExitFailure;
}

void AddJson(CLI::App* command, ConsoleArgs& args) {
    command->add_flag("--json", args.json, "Print JSON instead of a table");
}

}  // namespace

// Sends the code after PUT:OTP: and treats only the exact reply OK as accepted.
int SendOfflineCode(const std::string& code, bool json) {
    std::string reply;
    if (!AskService("PUT:OTP:" + code, reply)) return kExitFailure;
    const bool accepted = reply == "OK";
    if (json)
        std::cout << nlohmann::json{{"accepted", accepted}, {"reply", reply}}.dump(2) << '\n';
    else
        std::cout << "offline password: " << (accepted ? "accepted" : "refused") << '\n';
    return accepted ? kExitOk : kExitFailure;
}

void AddConsoleCommands(CLI::App& app, Action& action) {
    // One ConsoleArgs serves every subcommand, since one subcommand runs per invocation; the
    // shared pointer keeps it alive inside the callbacks after this function returns.
    auto args = std::make_shared<ConsoleArgs>();

    CLI::App* console =
        app.add_subcommand("console",
                           "Send one command text to the running service (as the console does) and "
                           "print its reply");
    console->add_option("command", args->command, "Command text, e.g. GET:LISTALL")->required();
    AddJson(console, *args);
    // The callback runs during parsing and only stores the work in action; the caller runs it
    // afterwards, so action must outlive the parse.
    console->callback([&action, args] { action = [args] { return RunRaw(*args); }; });

    CLI::App* devices = app.add_subcommand(
        "devices", "List the devices the running service knows, with their rights");
    AddJson(devices, *args);
    devices->callback([&action, args] { action = [args] { return RunDevices(*args); }; });

    CLI::App* rights = app.add_subcommand("rights", "Read or replace the service's rights list");
    // Requiring one subcommand makes a bare 'rights' or 'setting' a usage error instead of a
    // command that does nothing.
    rights->require_subcommand(1);
    CLI::App* rightsGet = rights->add_subcommand("get", "Print every rights line");
    AddJson(rightsGet, *args);
    rightsGet->callback([&action, args] { action = [args] { return RunRightsGet(*args); }; });
    CLI::App* rightsSet = rights->add_subcommand(
        "set",
        "Replace the rights list with the lines of FILE (type, vid, pid, serial, right "
        "(allow, read-only, deny or a code), white list, file types, rule)");
    rightsSet->add_option("file", args->file, "File of rights lines")->required();
    AddJson(rightsSet, *args);
    rightsSet->callback([&action, args] { action = [args] { return RunRightsSet(*args); }; });

    CLI::App* setting = app.add_subcommand("setting", "Read, write or remove a service setting");
    setting->require_subcommand(1);
    CLI::App* get = setting->add_subcommand("get", "Print a setting's type and value");
    get->add_option("name", args->name, "Setting name, e.g. mode.tray")->required();
    AddJson(get, *args);
    get->callback([&action, args] { action = [args] { return RunSettingGet(*args); }; });
    CLI::App* set = setting->add_subcommand("set", "Write a setting");
    set->add_option("name", args->name, "Setting name")->required();
    set->add_option("type", args->type,
                    "dword, qword, string or binary (base64); dword and qword in decimal")
        ->required();
    set->add_option("value", args->value, "Value")->required();
    AddJson(set, *args);
    set->callback([&action, args] { action = [args] { return RunSettingSet(*args); }; });
    CLI::App* remove = setting->add_subcommand("remove", "Delete a setting");
    remove->add_option("name", args->name, "Setting name")->required();
    AddJson(remove, *args);
    remove->callback([&action, args] { action = [args] { return RunSettingRemove(*args); }; });
}

}  // namespace wardline
