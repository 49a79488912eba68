/*
 * Implements `machine logon`, `logoff`, `net` and `show`, which change or print the sessions and
 * network adapters of the workstation model. Logon and logoff both go through ChangeConsole: a
 * closure edits the console row inside model::ChangeSessions, a Refusal carries out of the
 * transaction any rule the change broke, and only after the commit is the result printed and a
 * session-change notification broadcast. RunNet edits an adapter the same way through
 * model::ChangeAdapters but broadcasts nothing. RunShow reads both tables and prints them using
 * the name helpers.
 */
#include "machine_state_commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "platform/model/model.h"
#include "platform/model/model_tables.h"
#include "platform/net.h"
#include "platform/notify.h"
#include "platform/session.h"
#include "platform/text.h"

namespace wardline {

namespace {

using plat::DWORD;
using plat::WinError;
namespace model = plat::model;
namespace net = plat::net;
namespace notify = plat::notify;
namespace session = plat::session;

// The console session is found by this window station name, compared without regard to case.
constexpr char kConsoleStation[] = "Console";
// Characters Windows does not allow in a user name.
constexpr std::string_view kForbiddenInUserNames = "\"/\\[]:;|=,+*?<>";

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Both names are turned into UTF-16 and compared without case, so "console" matches "Console" and
// "ethernet" matches "Ethernet".
bool SameName(const std::string& a, const std::string& b) {
    return plat::text::EqualsNoCase(plat::text::ToUtf16(a), plat::text::ToUtf16(b));
}

// Empty when `user` can be a Windows user name, else what is wrong with it.
std::string UserNameProblem(const std::string& user) {
    if (user.empty()) return "the user name is empty";
    // Bytes are read as unsigned, so the bytes of multi-byte UTF-8 characters (0x80 and up) pass;
    // only ASCII control characters and the listed characters are refused. Example: "a:b" yields
    // "a user name cannot contain ':'".
    for (const unsigned char c : user) {
        if (c < 0x20 || c == 0x7F) return "the user name contains a control character";
        if (kForbiddenInUserNames.find(static_cast<char>(c)) != std::string_view::npos)
            return "a user name cannot contain '" + std::string(1, static_cast<char>(c)) + "'";
    }
    return {};
}

// What a change found wrong with the model; such a change is rolled back and reported as is.
struct Refusal {
    // Set inside the transaction callback and read after it returns, since the callback itself can
    // only return a WinError.
    std::string message;
};

// Runs `change` on the console session in one transaction, then broadcasts `event` for it,
// after the commit, so that a listener that looks at the session sees the change.
int ChangeConsole(DWORD event, const std::function<WinError(model::SessionRow&, Refusal&)>& change,
                  const std::function<void(const model::SessionRow&)>& report) {
    // Checked first, so a missing or unreadable model is explained before any transaction starts.
    if (!ModelPresent()) return kExitFailure;
    Refusal refusal;
    model::SessionRow changed;
    // `changed` receives a copy of the console row only when the change succeeds; it feeds the
    // report and the broadcast's session id.
    const WinError e = model::ChangeSessions([&](std::vector<model::SessionRow>& rows) {
        const auto console = std::find_if(rows.begin(), rows.end(), [](const auto& row) {
            return SameName(row.winStation, kConsoleStation);
        });
        if (console == rows.end()) {
            refusal.message = "the workstation has no console session";
            // Returning an error aborts the change; the message set just before makes the caller
            // print it in place of the error code.
            return plat::ERROR_FILE_NOT_FOUND;
        }
        if (const WinError refused = change(*console, refusal)) return refused;
        changed = *console;
        return plat::ERROR_SUCCESS;
    });
    // Tested before `e`, because a refused change also returns an error: the user sees the reason,
    // not a number.
    if (!refusal.message.empty()) return ReportFailure(refusal.message);
    if (e) return ReportError("cannot change the console session", e);
    // The report is printed before the broadcast, so the change is shown even when a listener is
    // not reached; that case still exits with failure.
    report(changed);
    notify::Broadcast broadcast;
    broadcast.kind = notify::Kind::SessionChange;
    broadcast.event = event;
    broadcast.sessionId = changed.id;
    // The session change is already committed when the send fails, so it is reported as a failure
    // to notify and is not undone.
    if (const WinError sent = notify::Send(broadcast))
        return ReportError("the session changed, but its broadcast did not reach every listener",
                           sent);
    return kExitOk;
}

int RunLogon(const CLI::App& command, const std::string& user) {
    // An invalid name is a usage error (exit code 2) with the command's help, found before the
    // model is opened.
    if (const std::string problem = UserNameProblem(user); !problem.empty())
        return ReportUsage(command, problem);
    return ChangeConsole(
        notify::WTS_SESSION_LOGON,
        [&](model::SessionRow& console, Refusal& refusal) {
            if (!console.user.empty()) {
                // A second logon without a logoff would leave listeners a logoff short.
                refusal.message =
                    Quoted(console.user) + " is logged on at the console; log off first";
                return plat::ERROR_BUSY;
            }
            // The console becomes active for the named user; logoff later returns it to
            // WTSConnected and clears the user.
            console.state = session::WTSActive;
            console.user = user;
            return plat::ERROR_SUCCESS;
        },
        [](const model::SessionRow& console) {
            std::cout << Quoted(console.user) << " logged on to session " << console.id << '\n';
        });
}

int RunLogoff() {
    // The report runs after the user has been cleared from the row, so the name is kept here for
    // the message.
    std::string previous;
    return ChangeConsole(
        notify::WTS_SESSION_LOGOFF,
        [&](model::SessionRow& console, Refusal& refusal) {
            if (console.user.empty()) {
                refusal.message = "nobody is logged on at the console";
                return plat::ERROR_NOT_READY;
            }
            previous = console.user;
            // The console shows the logon screen: connected, but nobody's session.
            console.state = session::WTSConnected;
            console.user.clear();
            return plat::ERROR_SUCCESS;
        },
        [&](const model::SessionRow& console) {
            std::cout << Quoted(previous) << " logged off from session " << console.id << '\n';
        });
}

std::string AdapterNames(const std::vector<model::AdapterRow>& rows) {
    std::string names;
    // Each adapter appears as its quoted connection name followed by its name, joined by commas,
    // so a name not found can be corrected from the message; an empty table gives "none".
    for (const model::AdapterRow& row : rows)
        names += (names.empty() ? "" : ", ") + Quoted(row.friendlyName) + " " + row.name;
    return names.empty() ? "none" : names;
}

// Windows tells services nothing when a cable is pulled or plugged: they poll.
int RunNet(bool up, const std::string& adapterName) {
    if (!ModelPresent()) return kExitFailure;
    const DWORD status = up ? net::IF_OPER_STATUS_UP : net::IF_OPER_STATUS_DOWN;
    const char* statusName = up ? "up" : "down";
    Refusal refusal;
    model::AdapterRow adapter;
    // Records whether the adapter already had the asked status; the status is written either way,
    // and the output then says "already up" or "already down".
    bool unchanged = false;
    const WinError e = model::ChangeAdapters([&](std::vector<model::AdapterRow>& rows) {
        const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) {
            // Either the adapter's name or its connection name may match, without case.
            return SameName(row.name, adapterName) || SameName(row.friendlyName, adapterName);
        });
        if (found == rows.end()) {
            refusal.message = "no network adapter " + Quoted(adapterName) +
                              " (the adapters are: " + AdapterNames(rows) + ")";
            return plat::ERROR_FILE_NOT_FOUND;
        }
        unchanged = found->operStatus == status;
        found->operStatus = status;
        adapter = *found;
        return plat::ERROR_SUCCESS;
    });
    if (!refusal.message.empty()) return ReportFailure(refusal.message);
    if (e) return ReportError("cannot change the network adapter " + Quoted(adapterName), e);
    std::cout << "adapter " << Quoted(adapter.friendlyName) << " " << adapter.name << ": "
              << (unchanged ? "already " : "") << statusName << '\n';
    return kExitOk;
}

std::string StateName(DWORD state) {
    static const char* const kNames[] = {"active",       "connected", "connect query", "shadow",
                                         "disconnected", "idle",      "listen",        "reset",
                                         "down",         "init"};
    // The table is indexed by the state value, 0 being "active"; a value past its end, such as 12,
    // prints as "state 12".
    return state < std::size(kNames) ? kNames[state] : "state " + std::to_string(state);
}

std::string ProtocolName(DWORD protocol) {
    switch (protocol) {
        case 0:
            return "console";
        case 1:
            return "ICA";
        case 2:
            return "RDP";
        default:
            return "protocol " + std::to_string(protocol);
    }
}

std::string InterfaceTypeName(DWORD type) {
    switch (type) {
        case net::IF_TYPE_ETHERNET_CSMACD:
            return "Ethernet";
        case net::IF_TYPE_IEEE80211:
            return "IEEE 802.11";
        default:
            return "interface type " + std::to_string(type);
    }
}

std::string MacText(const std::vector<std::uint8_t>& mac) {
    std::string text;
    for (const std::uint8_t byte : mac) {
        char digits[4];
        // Each byte becomes two lowercase hex digits (the buffer holds two digits and the
        // terminator), joined by hyphens: bytes 0x00 and 0x1A give "00-1a"; an empty address
        // prints "none".
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += (text.empty() ? "" : "-") + std::string(digits);
    }
    return text.empty() ? "none" : text;
}

std::string Addresses(const std::vector<std::string>& addresses) {
    std::string text;
    for (const std::string& address : addresses) text += (text.empty() ? "" : ", ") + address;
    return text.empty() ? "none" : text;
}

// As the service sees it: the NetBIOS name.
std::string ComputerName() {
    DWORD size = 0;
    // The first call, with no buffer, must answer ERROR_MORE_DATA and set size; any other answer,
    // success included, gives "none".
    if (session::GetComputerNameNetBios(nullptr, size) != plat::ERROR_MORE_DATA) return "none";
    std::u16string name(size, u'\0');
    if (session::GetComputerNameNetBios(name.data(), size) != plat::ERROR_SUCCESS) return "none";
    // The second call reports the name's length in size; the string is cut to it, so any extra
    // room asked for by the first call is dropped.
    name.resize(size);
    return plat::text::ToUtf8(name);
}

int RunShow() {
    if (!ModelPresent()) return kExitFailure;
    std::vector<model::SessionRow> sessions;
    std::vector<model::AdapterRow> adapters;
    // The one call fills both vectors; if it fails, nothing is printed.
    const WinError e = model::ReadSessionsAndAdapters(sessions, adapters);
    if (e) return ReportError("cannot read the sessions and network adapters", e);

    // The computer name comes from the session functions, not from the tables read above, and
    // prints "none" when it cannot be obtained.
    std::cout << "computer name: " << ComputerName() << '\n';
    for (const model::SessionRow& row : sessions) {
        std::cout << "session " << row.id << " " << Quoted(row.winStation) << ": "
                  << StateName(row.state) << ", " << ProtocolName(row.protocol) << " protocol, "
                  << (row.user.empty() ? "no user" : "user " + Quoted(row.user)) << '\n';
    }
    for (const model::AdapterRow& row : adapters) {
        std::cout << "adapter " << Quoted(row.friendlyName) << " " << row.name << ": "
                  << InterfaceTypeName(row.ifType) << ", "
                  << (row.operStatus == net::IF_OPER_STATUS_UP ? "up" : "down") << ", MAC "
                  << MacText(row.mac) << ", IP " << Addresses(row.ipv4) << '\n'
                  << "    " << row.description << ", index " << row.ifIndex << ", "
                  << row.pnpInstanceId << '\n';
    }
    return kExitOk;
}

}  // namespace

// Each option's storage is a shared_ptr captured by the callbacks and the stored actions, since
// both run after this function returns.
void AddMachineStateCommands(CLI::App& machine, Action& action) {
    CLI::App* logon = machine.add_subcommand(
        "logon", "Log USER on at the console and broadcast the session logon");
    auto user = std::make_shared<std::string>();
    logon->add_option("USER", *user, "User name")->required();
    // `logon` is captured so that RunLogon can print this command's usage when the user name is
    // refused.
    logon->callback(
        [&action, logon, user] { action = [logon, user] { return RunLogon(*logon, *user); }; });

    CLI::App* logoff = machine.add_subcommand(
        "logoff", "Log the console user off and broadcast the session logoff");
    logoff->callback([&action] { action = RunLogoff; });

    CLI::App* netCommand = machine.add_subcommand(
        "net", "Connect (up) or disconnect (down) a network adapter; nothing is broadcast");
    auto state = std::make_shared<std::string>();
    auto adapter = std::make_shared<std::string>();
    netCommand->add_option("STATE", *state, "up or down")
        ->required()
        ->check(CLI::IsMember({"up", "down"}));
    netCommand
        ->add_option("ADAPTER", *adapter,
                     "The adapter's name {GUID} or its connection name (Ethernet, Wi-Fi)")
        ->required();
    netCommand->callback([&action, state, adapter] {
        action = [state, adapter] { return RunNet(*state == "up", *adapter); };
    });

    CLI::App* show = machine.add_subcommand(
        "show", "Show the computer name, the sessions and the network adapters");
    show->callback([&action] { action = RunShow; });
}

}  // namespace wardline
