// `wardline machine logon|logoff|net|show` run as a program on a fresh workstation model: what
// they change in the model, what they broadcast, and what they refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/notify.h"
#include "platform/session.h"
#include "support/command.h"
#include "support/temp_machine.h"

using namespace plat;
using ::testing::HasSubstr;

namespace {

using namespace std::chrono_literals;

// The exact `machine show` output of a fresh model. Tests compare whole outputs against it after
// refused or reverted commands to prove that nothing in the model changed. Each adapter's entry
// continues on an indented second line.
constexpr char kDefaultShow[] =
    "computer name: DESKTOP-7K3L9Q2\n"
    "session 0 \"Services\": disconnected, console protocol, no user\n"
    "session 1 \"Console\": active, console protocol, user \"operator\"\n"
    "adapter \"Wi-Fi\" {B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E}: IEEE 802.11, up, "
    "MAC 3c-a9-f4-12-8b-c0, IP 192.168.1.57\n"
    "    Intel(R) Wi-Fi 6 AX200 160MHz, index 7, "
    "PCI\\VEN_8086&DEV_2723&SUBSYS_00848086&REV_1A\\4&2F3C5D1&0&00E0\n"
    "adapter \"Ethernet\" {6A1E2C4B-3F5D-4E8A-9B7C-0D1E2F3A4B5C}: Ethernet, up, "
    "MAC 04-d4-c4-5a-7e-21, IP 192.168.1.23\n"
    "    Intel(R) Ethernet Connection (2) I219-V, index 12, "
    "PCI\\VEN_8086&DEV_15B8&SUBSYS_86721043&REV_00\\3&11583659&0&FE\n";
// Prefix for ShownLine: what follows it on the line is the console session's state, protocol and
// user.
constexpr char kConsoleLine[] = "session 1 \"Console\": ";
// The prefix ends after the braced identifier, so ShownLine returns the rest of the line: type,
// status, MAC and IP.
constexpr char kEthernetLine[] = "adapter \"Ethernet\" {6A1E2C4B-3F5D-4E8A-9B7C-0D1E2F3A4B5C}: ";

// Each test gets its own TempMachine and a broadcast listener. machine_ is declared before
// listener_, so it is constructed first and destroyed last.
class MachineVerbsTest : public ::testing::Test {
protected:
    // The listener is opened before any command runs, so broadcasts sent by the test's first
    // command are not missed.
    void SetUp() override {
        WinError error = ERROR_SUCCESS;
        listener_ = notify::Listener::Open(error);
        // A failed ASSERT in SetUp skips the test body; the error code is printed with it.
        ASSERT_TRUE(listener_) << "error " << error;
    }

    // A nonzero exit is a non-fatal failure here. The output is still returned, so the caller's
    // comparison also reports what was shown.
    static std::string Show() {
        const CommandResult shown = Wardline({"machine", "show"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        return shown.out;
    }

    // The line of `show` that begins with `prefix`, without the prefix.
    static std::string ShownLine(const std::string& prefix) {
        const std::string shown = Show();
        const size_t at = shown.find(prefix);
        // The placeholder never equals an expected line, so a missing line fails the comparison
        // with readable text instead of crashing.
        if (at == std::string::npos) return "(no line " + prefix + ")";
        const size_t start = at + prefix.size();
        // With no newline after the line, find returns npos and substr takes the rest of the text.
        // For example, with kConsoleLine on a fresh model this yields `active, console protocol,
        // user "operator"`.
        return shown.substr(start, shown.find('\n', start) - start);
    }

    // The next broadcast; the sender has returned by the time it is asked for, so a bounded
    // wait only covers the socket's delivery.
    std::optional<notify::Broadcast> NextBroadcast() {
        notify::Broadcast message;
        // Receive fills `message` only when it reports true. WaitUntil gives up after 5 s and then
        // yields nullopt.
        if (WaitUntil([&] { return listener_->Receive(message); }, 5s)) return message;
        return std::nullopt;
    }

    // Every broadcast of a command is sent before the command exits.
    bool NothingBroadcast() {
        notify::Broadcast message;
        // A single Receive with no wait around it. This is enough because of the rule stated
        // above.
        return !listener_->Receive(message);
    }

    // Requires exactly one session-change broadcast for session 1 with the given event; the
    // trailing NothingBroadcast catches a second one. A failed ASSERT here returns only from this
    // helper, and the test goes on.
    void ExpectSessionBroadcast(DWORD event) {
        const std::optional<notify::Broadcast> message = NextBroadcast();
        ASSERT_TRUE(message) << "no broadcast";
        EXPECT_EQ(message->kind, notify::Kind::SessionChange);
        EXPECT_EQ(message->event, event);
        EXPECT_EQ(message->sessionId, 1u);
        EXPECT_TRUE(NothingBroadcast()) << "more than one broadcast";
    }

    TempMachine machine_;
    std::unique_ptr<notify::Listener> listener_;
};

// The whole output is compared, and stderr must be empty.
TEST_F(MachineVerbsTest, ShowListsTheComputerTheSessionsAndTheAdapters) {
    const CommandResult shown = Wardline({"machine", "show"});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_EQ(shown.out, kDefaultShow);
    EXPECT_EQ(shown.err, "");
}

TEST_F(MachineVerbsTest, LogoffAndLogonChangeTheConsoleSessionAndBroadcastEachChange) {
    CommandResult result = Wardline({"machine", "logoff"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "\"operator\" logged off from session 1\n");
    ExpectSessionBroadcast(notify::WTS_SESSION_LOGOFF);
    // After logoff the console session stays, but drops from active to connected with no user.
    EXPECT_EQ(ShownLine(kConsoleLine), "connected, console protocol, no user");
    std::vector<session::SessionInfo> sessions;
    // The same change is checked through the session API the product reads, not only through
    // `show`.
    ASSERT_EQ(session::EnumerateSessions(sessions), ERROR_SUCCESS);
    // at(1) is the second enumerated entry; the test takes it to be session 1, as `show` lists
    // sessions 0 then 1.
    EXPECT_EQ(sessions.at(1).state, session::WTSConnected);

    // Logon is accepted here only because the logoff above emptied the console; while "operator"
    // is logged on it is refused (see the refused cases).
    result = Wardline({"machine", "logon", "bob"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "\"bob\" logged on to session 1\n");
    ExpectSessionBroadcast(notify::WTS_SESSION_LOGON);
    EXPECT_EQ(ShownLine(kConsoleLine), "active, console protocol, user \"bob\"");
    std::u16string user;
    EXPECT_EQ(session::QueryUserName(1, user), ERROR_SUCCESS);
    EXPECT_EQ(user, u"bob");
}

TEST_F(MachineVerbsTest, LogoffWithNobodyLoggedOnFailsAndBroadcastsNothing) {
    // The first logoff's broadcast must be consumed here, so that the later NothingBroadcast looks
    // only at the second command's.
    ASSERT_EQ(Wardline({"machine", "logoff"}).exitCode, 0);
    ExpectSessionBroadcast(notify::WTS_SESSION_LOGOFF);
    const std::string before = Show();

    const CommandResult again = Wardline({"machine", "logoff"});
    // Refusals driven by model state exit with 1, not 2: the arguments are valid.
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "wardline: nobody is logged on at the console\n");
    EXPECT_EQ(again.out, "");
    EXPECT_TRUE(NothingBroadcast());
    // The refused logoff leaves `show` exactly as it was before.
    EXPECT_EQ(Show(), before);
}

TEST_F(MachineVerbsTest, NetDownAndUpChangeTheAdapterStatusAndBroadcastNothing) {
    // Adapters can be named by name or by braced identifier, in any letter case. `index` is the
    // interface index each adapter shows in kDefaultShow.
    const struct {
        const char* name;  // as typed
        const char* line;  // prefix of the adapter's line in show
        DWORD index;
    } cases[] = {
        {"Ethernet", kEthernetLine, 12},
        {"{6a1e2c4b-3f5d-4e8a-9b7c-0d1e2f3a4b5c}", kEthernetLine, 12},
        {"wi-fi", "adapter \"Wi-Fi\" {B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E}: ", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string upLine = ShownLine(c.line);
        // Every iteration starts from an up adapter. A fatal failure here stops the loop before it
        // can leave an adapter down.
        ASSERT_THAT(upLine, HasSubstr(", up, "));

        CommandResult result = Wardline({"machine", "net", "down", c.name});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr(": down\n"));
        std::string downLine = upLine;
        // 6 is the length of ", up, ". The expected line is the old one with only the status word
        // changed.
        downLine.replace(downLine.find(", up, "), 6, ", down, ");
        EXPECT_EQ(ShownLine(c.line), downLine);
        // Adapter changes broadcast nothing, unlike session changes.
        EXPECT_TRUE(NothingBroadcast());

        // What the service's polling sees.
        std::vector<net::InterfaceRow> rows;
        ASSERT_EQ(net::GetInterfaces(rows), ERROR_SUCCESS);
        // Only the targeted index reads as disconnected, so the command changed exactly one
        // adapter.
        for (const net::InterfaceRow& row : rows)
            EXPECT_EQ(row.operStatus, row.index == c.index ? net::MIB_IF_OPER_STATUS_DISCONNECTED
                                                           : net::MIB_IF_OPER_STATUS_OPERATIONAL)
                << row.index;

        result = Wardline({"machine", "net", "down", c.name});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // Repeating a state is not an error: the exit is 0 and the output says "already down".
        EXPECT_THAT(result.out, HasSubstr(": already down\n"));

        result = Wardline({"machine", "net", "up", c.name});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // Bringing the adapter up restores its line exactly, not just its status.
        EXPECT_EQ(ShownLine(c.line), upLine);
        EXPECT_TRUE(NothingBroadcast());
    }
    // After every case the whole model reads as fresh.
    EXPECT_EQ(Show(), kDefaultShow);
}

// Exit 1 means a valid command that the model refuses; exit 2 means bad arguments, with usage
// text. `message` is matched as a substring, so some cases give a whole line and others only a
// fragment.
TEST_F(MachineVerbsTest, RefusedCommandsSayWhyAndLeaveTheModelAlone) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    } cases[] = {
        {{"net", "down", "Token Ring"},
         1,
         "wardline: no network adapter \"Token Ring\" (the adapters are: \"Wi-Fi\" "
         "{B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E}, \"Ethernet\" "
         "{6A1E2C4B-3F5D-4E8A-9B7C-0D1E2F3A4B5C})\n"},
        {{"net", "down", "{6A1E2C4B}"}, 1, "wardline: no network adapter \"{6A1E2C4B}\""},
        {{"logon", "bob"},
         1,
         "wardline: \"operator\" is logged on at the console; log off first\n"},
        {{"logon", "operator"}, 1, "is logged on at the console"},
        {{"net", "sideways", "Ethernet"}, 2, "sideways not in {up,down}"},
        {{"net", "down"}, 2, "ADAPTER is required"},
        {{"net"}, 2, "STATE is required"},
        {{"logon"}, 2, "USER is required"},
        {{"logon", ""}, 2, "wardline: the user name is empty\n"},
        {{"logon", "a/b"}, 2, "wardline: a user name cannot contain '/'\n"},
        {{"logon", "CORP\\bob"}, 2, "a user name cannot contain '\\'"},
        {{"logon", "bob\n"}, 2, "the user name contains a control character"},
        {{"logoff", "bob"}, 2, "unexpected argument 'bob'"},
        {{"show", "all"}, 2, "unexpected argument 'all'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"machine"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const CommandResult result = Wardline(args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_THAT(result.err, HasSubstr(c.message));
        // Only argument errors print the usage text.
        if (c.exitCode == 2) {
            EXPECT_THAT(result.err, HasSubstr("Usage: wardline machine"));
        }
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(NothingBroadcast());
        // Each refusal is checked to leave stdout empty, broadcast nothing and leave the model
        // exactly as fresh.
        EXPECT_EQ(Show(), kDefaultShow);
    }
}

TEST_F(MachineVerbsTest, WithoutAModelEveryVerbSaysHowToMakeOne) {
    // A sibling of the model's folder that the test never creates.
    const std::string missing = (machine_.root().parent_path() / "nowhere").string();
    // The variable's value is saved so it can be restored after the loop.
    const std::string previous = getenv("WARDLINE_MACHINE");
    setenv("WARDLINE_MACHINE", missing.c_str(), 1);
    const std::vector<std::vector<std::string>> commands = {
        {"machine", "show"},
        {"machine", "logon", "bob"},
        {"machine", "logoff"},
        {"machine", "net", "down", "Ethernet"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(testing::PrintToString(args));
        const CommandResult result = Wardline(args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "wardline: no workstation model at " + missing +
                                  "; run 'wardline machine init'\n");
    }
    // The variable is restored before Show, so Show reads the fixture's model again. Matching
    // kDefaultShow proves that the pointed-away commands left that model alone.
    setenv("WARDLINE_MACHINE", previous.c_str(), 1);
    EXPECT_EQ(Show(), kDefaultShow);
}

}  // namespace
