// The machine identity of the service: computer name, machine tag, logged-on user, MAC and IP,
// read from a real workstation model, with the log lines they write.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/core/MachineTag.h"
#include "kavservicedll/core/NetUtils.h"
#include "platform/model/model.h"
#include "platform/model/model_tables.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "platform/text.h"
#include "support/model_edit.h"
#include "support/temp_machine.h"

namespace {

using plat::DWORD;
using plat::ERROR_SUCCESS;
using plat::WinError;
namespace model = plat::model;
namespace net = plat::net;
namespace reg = plat::reg;
namespace session = plat::session;

// The two adapters of the default workstation model, keyed by these names in ChangeAdapter; with
// no change, the wired one's MAC and IP below are what GetMacAndIp reports.
constexpr char kEthernet[] = "{6A1E2C4B-3F5D-4E8A-9B7C-0D1E2F3A4B5C}";
constexpr char kWifi[] = "{B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E}";
constexpr char kEthernetMac[] = "04-d4-c4-5a-7e-21";
constexpr char kEthernetIp[] = "192.168.1.23";
constexpr char kWifiMac[] = "3c-a9-f4-12-8b-c0";
constexpr char kWifiIp[] = "192.168.1.57";
// SetComputerName and RemoveComputerName edit the ComputerName value under this key; removing it
// is what makes the name lookup fail in the tests.
constexpr char16_t kComputerNameKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
// GetMacAndIp stores computer_mac under this key, and StoredComputerMac reads it back from here.
constexpr char16_t kProductKey[] = u"SOFTWARE\\Kestrova\\QOR";
constexpr char kServiceExe[] = "C:\\Program Files\\Kestrova\\QOR\\QORService.exe";

// A fresh default workstation, a log of its own in C:\qorclient.log and settings whose identity
// caches start empty, as at a service start.
class Workstation {
public:
    // Members are built in declaration order: machine_ first, then logger_, whose MakeLogger
    // empties the log on that machine's drive C, then settings_, which takes the logger. Declaring
    // them in another order would hand a half-built machine or a null logger to the next one.
    Workstation() : logger_(MakeLogger(machine_)), settings_(*logger_) {}

    ApplicationSettings& settings() { return settings_; }
    Logger& logger() { return *logger_; }

    // A new start of the service on the same computer.
    std::unique_ptr<ApplicationSettings> Restart() {
        // The new settings share this station's logger, registry and model, but their identity
        // caches start empty, so only what was written to the registry carries over. Example: the
        // computer_mac stored by the first instance.
        return std::make_unique<ApplicationSettings>(*logger_);
    }

    // The log as "LEVEL message [Class::Method]" lines.
    std::vector<std::string> Log() const {
        // Each log line is matched as two tokens, a number, the level, padded spaces, the message,
        // then a bracket holding Class::Method and one more token. Only the level, the message and
        // Class::Method are kept. Example: "a b 7 DEBUG  Mac and IP: m, i
        // [ApplicationSettings::GetMacAndIp x]" becomes "DEBUG Mac and IP: m, i
        // [ApplicationSettings::GetMacAndIp]". A line that does not match is kept with an
        // "unparsed: " prefix, so it still makes a comparison fail.
        std::ifstream in(machine_.driveC() / "qorclient.log", std::ios::binary);
        static const std::regex kLine(R"(^\S+ \S+ \d+ (\w+) +(.*) \[(\S+) \S+\]$)");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            lines.push_back(std::regex_match(line, m, kLine)
                                ? m[1].str() + " " + m[2].str() + " [" + m[3].str() + "]"
                                : "unparsed: " + line);
        }
        return lines;
    }

    // Create opens the key or makes it, so this works whether or not the name was removed before.
    // A failed ASSERT in this void helper ends only the helper, not the calling test.
    void SetComputerName(const std::u16string& name) {
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kComputerNameKey, key), ERROR_SUCCESS);
        const auto data = reg::DataFromString(name);
        ASSERT_EQ(key.SetValue(u"ComputerName", reg::REG_SZ, data.data(),
                               static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }

    // Open rather than Create: the key must already exist on the default workstation, and only its
    // ComputerName value is deleted.
    void RemoveComputerName() {
        reg::Key key;
        ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, kComputerNameKey, key), ERROR_SUCCESS);
        ASSERT_EQ(key.DeleteValue(u"ComputerName"), ERROR_SUCCESS);
    }

    // All rows go in through one WithDb call. The lambda stops at the first row whose PutSession
    // returns an error and hands that error out, so the ASSERT fails on it. Being static, it acts
    // on the current machine's model rather than through the station.
    static void PutSessions(const std::vector<model::SessionRow>& rows) {
        ASSERT_EQ(model::WithDb(true,
                                [&](sqlite3* db) {
                                    for (const model::SessionRow& row : rows)
                                        if (WinError e = model::PutSession(db, row)) return e;
                                    return ERROR_SUCCESS;
                                }),
                  ERROR_SUCCESS);
    }

    // Runs raw SQL on the model, and any result other than SQLITE_OK fails the ASSERT. The tests
    // use it to empty or drop the sessions and adapters tables.
    static void Exec(const char* sql) {
        ASSERT_EQ(model::WithDb(true,
                                [&](sqlite3* db) {
                                    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) ==
                                                   SQLITE_OK
                                               ? ERROR_SUCCESS
                                               : plat::ERROR_DATABASE_FAILURE;
                                }),
                  ERROR_SUCCESS);
    }

    // An adapter without a connection key, so without a media subtype, as a VPN's may be.
    static void AddAdapterWithoutConnectionKey(const model::AdapterRow& row) {
        ASSERT_EQ(model::WithDb(true, [&](sqlite3* db) { return model::PutAdapter(db, row); }),
                  ERROR_SUCCESS);
    }

    // Missing key, missing value or a value that is not REG_SZ all give nullopt, which lets the
    // tests tell a MAC that was never stored from a stored one.
    std::optional<std::string> StoredComputerMac() const {
        reg::Key key;
        reg::Value value;
        if (reg::Key::Open(reg::Hive::LocalMachine, kProductKey, key) != ERROR_SUCCESS ||
            key.QueryValue(u"computer_mac", value) != ERROR_SUCCESS || value.type != reg::REG_SZ)
            return std::nullopt;
        return plat::text::ToUtf8(reg::StringFromData(value.data));
    }

private:
    // Opening an ofstream in its default mode truncates the file, so each station's Log() starts
    // empty and shows only the lines of its own test. Taking the machine as a parameter keeps this
    // call after machine_ is built.
    static std::unique_ptr<Logger> MakeLogger(const TempMachine& machine) {
        std::ofstream(machine.driveC() / "qorclient.log").close();
        return Logger::Create(plat::text::ToUtf16(kServiceExe));
    }

    TempMachine machine_;
    std::unique_ptr<Logger> logger_;
    ApplicationSettings settings_;
};

// Pre-filling "stale" shows whether the method overwrote its output. Example: a failed call that
// falls back to the last user "operator" gives "false 'operator'".
std::string UserCall(ApplicationSettings& settings) {
    std::string user = "stale";
    const bool ok = settings.GetLogedOnUser(user);
    return (ok ? "true '" : "false '") + user + "'";
}

// When both outputs come back empty the result is a single space, which is what the "no adapter at
// all" case expects.
std::string MacAndIp(ApplicationSettings& settings) {
    std::string mac = "stale", ip = "stale";
    settings.GetMacAndIp(mac, ip);
    return mac + " " + ip;
}

// --- machine tag -----------------------------------------------------------------------------

TEST(MachineTagTest, TheDigitsOfTheNameReadAsOneNumberInBase36) {
    // Every digit of the name after the first "/" is joined into one decimal number, written in
    // base 36 with A to Z for 10 to 35. Example: "DESKTOP-7K3L9Q2" has the digits 7392, and 7392 =
    // 5·36² + 25·36 + 12, which gives "5PC". In "7/a/5" only "a/5" is kept, so the result is "5".
    // The numbers past 2^64 show that no fixed-width integer is used.
    const struct {
        const char* name;
        const char* tag;
    } cases[] = {
        {"DESKTOP-7K3L9Q2", "5PC"},
        {"PC-0042", "16"},  // leading zeros do not count
        {"WORKSTATION", ""},
        {"PC-000", ""},  // only zeros
        {"", ""},
        {"35", "Z"},
        {"36", "10"},
        {"x/123", "3F"},  // everything up to the first "/" is dropped
        {"12/34", "Y"},
        {"7/a/5", "5"},
        {"99/", ""},
        {"18446744073709551616", "3W5E11264SGSG"},  // 2^64, past any machine word
        {"12345678901234567890123456789012345678901234567890", "70LQKX41N1UCABK84NNFIXT0NN18O4WI"},
        // 70 nines make 45 base-36 digits, of which the first 39 are kept.
        {"9999999999999999999999999999999999999999999999999999999999999999999999",
         "XBH84S76ANDLGBU8BWLSNVOGTWCZ4FYYJNJODS4"},
    };
    for (const auto& c : cases) EXPECT_EQ(MachineTag(c.name), c.tag) << c.name;
}

TEST(MachineTagTest, ComputedFromTheComputerNameAtStartAndEmptyBefore) {
    const struct {
        std::optional<std::u16string> computerName;  // none: the value is missing
        const char* tag;
    } cases[] = {
        {u"DESKTOP-7K3L9Q2", "5PC"},
        {u"PC-0042", "16"},
        {u"WORKSTATION", ""},
        {std::nullopt, ""},
    };
    // Each case needs its own station so that ComputerIdentifier starts empty. Until
    // ComputeComputerIdentifier runs it stays empty, whatever the registry holds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        Workstation station;
        if (c.computerName)
            station.SetComputerName(*c.computerName);
        else
            station.RemoveComputerName();
        EXPECT_EQ(station.settings().ComputerIdentifier(), "");
        station.settings().ComputeComputerIdentifier();
        EXPECT_EQ(station.settings().ComputerIdentifier(), c.tag);
    }
}

// --- computer name ---------------------------------------------------------------------------

TEST(ComputerNameTest, TheFirstAnswerIsCachedAndLoggedOnce) {
    // The rename after the first call is not seen, and only one DEBUG line is logged, so later
    // calls answer from the cache without reading the registry or logging.
    Workstation station;
    std::string name;
    EXPECT_TRUE(station.settings().GetComputerNameW(name));
    EXPECT_EQ(name, "DESKTOP-7K3L9Q2");
    station.SetComputerName(u"RENAMED-01");
    name.clear();
    EXPECT_TRUE(station.settings().GetComputerNameW(name));
    EXPECT_EQ(name, "DESKTOP-7K3L9Q2");
    EXPECT_EQ(station.Log(), std::vector<std::string>{"DEBUG Computer ID: DESKTOP-7K3L9Q2 "
                                                      "[ApplicationSettings::GetComputerNameW]"});
}

// On failure the output is set to empty, overwriting "stale", and the error is logged by
// CNetUtils::GetName. Nothing is cached, so the next call reads the name set afterwards.
TEST(ComputerNameTest, AFailureIsLoggedAndNotCached) {
    Workstation station;
    station.RemoveComputerName();
    std::string name = "stale";
    EXPECT_FALSE(station.settings().GetComputerNameW(name));
    EXPECT_EQ(name, "");
    station.SetComputerName(u"PC-0042");
    EXPECT_TRUE(station.settings().GetComputerNameW(name));
    EXPECT_EQ(name, "PC-0042");
    EXPECT_EQ(station.Log(),
              (std::vector<std::string>{
                  "ERROR GetComputerNameEx failed, last error is: 2 [CNetUtils::GetName]",
                  "DEBUG Computer ID: PC-0042 [ApplicationSettings::GetComputerNameW]"}));
}

// CNetUtils::GetName is called directly, outside the settings cache, so each rename is read. The
// lengths around 128 and 300 must come back whole, and a success logs nothing.
TEST(ComputerNameTest, ANameLongerThanTheFirstBufferIsReadWhole) {
    Workstation station;
    for (const size_t length : {127u, 128u, 129u, 300u}) {
        SCOPED_TRACE(length);
        const std::u16string longName(length, u'W');
        station.SetComputerName(longName);
        std::u16string name = u"stale";
        EXPECT_TRUE(CNetUtils::GetName(name, station.logger()));
        EXPECT_EQ(name, longName);
    }
    EXPECT_EQ(station.Log(), std::vector<std::string>{});
}

// --- logged-on user --------------------------------------------------------------------------

TEST(LoggedOnUserTest, TheActiveConsoleSessionGivesTheUserOrTheLastOneIsUsed) {
    const std::string kNoActiveConsole =
        "INFO Error in GetLogedOnUser, using last user: 'operator' "
        "[ApplicationSettings::GetLogedOnUser]";
    // Every case starts from a new station whose first call found "operator" at the console. The
    // later call returns false, falling back to the last user, exactly when infoLine is set. An
    // active console session with an empty user name still returns true but keeps the last user. A
    // remote active session alone does not count.
    const struct {
        const char* what;
        std::vector<model::SessionRow> sessions;  // put after a first call found "operator"
        const char* exec;                         // SQL run after that, if any
        const char* result;
        bool infoLine;
    } cases[] = {
        {"unchanged", {}, nullptr, "true 'operator'", false},
        {"another user at the console",
         {{1, "Console", session::WTSActive, 0, "alice"}},
         nullptr,
         "true 'alice'",
         false},
        {"the logon screen",
         {{1, "Console", session::WTSConnected, 0, ""}},
         nullptr,
         "false 'operator'",
         true},
        {"only a remote session is active",
         {{1, "Console", session::WTSDisconnected, 0, "operator"},
          {2, "RDP-Tcp#0", session::WTSActive, 2, "bob"}},
         nullptr,
         "false 'operator'",
         true},
        {"an active console session without user name",
         {{1, "Console", session::WTSActive, 0, ""}},
         nullptr,
         "true 'operator'",
         false},
        {"the first active console-protocol session wins",
         {{0, "Services", session::WTSActive, 0, "first"},
          {2, "RDP-Tcp#1", session::WTSActive, 2, "remote"}},
         nullptr,
         "true 'first'",
         false},
        {"no session at all", {}, "DELETE FROM sessions", "false 'operator'", true},
        {"the sessions cannot be listed", {}, "DROP TABLE sessions", "false 'operator'", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Workstation station;
        // This first call is what records "operator" as the last user that the failing cases fall
        // back on.
        ASSERT_EQ(UserCall(station.settings()), "true 'operator'");
        station.PutSessions(c.sessions);
        if (c.exec) station.Exec(c.exec);
        EXPECT_EQ(UserCall(station.settings()), c.result);
        EXPECT_EQ(station.Log(), c.infoLine ? std::vector<std::string>{kNoActiveConsole}
                                            : std::vector<std::string>{});
    }
}

// With no earlier success the last user is empty, so the failure returns false with an empty name
// and logs that empty name.
TEST(LoggedOnUserTest, WithoutAnyUserSeenTheLastUserIsEmpty) {
    Workstation station;
    station.PutSessions({{1, "Console", session::WTSConnected, 0, ""}});
    EXPECT_EQ(UserCall(station.settings()), "false ''");
    EXPECT_EQ(station.Log(),
              std::vector<std::string>{"INFO Error in GetLogedOnUser, using last user: '' "
                                       "[ApplicationSettings::GetLogedOnUser]"});
}

// Only non-empty names replace the last user: the empty one at the active console leaves "alice".
// After "bob", a console that is only connected returns false with "bob".
TEST(LoggedOnUserTest, TheLastUserIsTheLatestNonEmptyOne) {
    Workstation station;
    ApplicationSettings& settings = station.settings();
    station.PutSessions({{1, "Console", session::WTSActive, 0, "alice"}});
    EXPECT_EQ(UserCall(settings), "true 'alice'");
    station.PutSessions({{1, "Console", session::WTSActive, 0, ""}});
    EXPECT_EQ(UserCall(settings), "true 'alice'");
    station.PutSessions({{1, "Console", session::WTSActive, 0, "bob"}});
    EXPECT_EQ(UserCall(settings), "true 'bob'");
    station.PutSessions({{1, "Console", session::WTSConnected, 0, ""}});
    EXPECT_EQ(UserCall(settings), "false 'bob'");
}

// --- MAC and IP ------------------------------------------------------------------------------

TEST(MacAndIpTest, TheFirstConnectedAdapterThatIsNotWirelessIsChosen) {
    // Unlike the model's own adapters, this row is added without a connection key, and its MAC and
    // IP are the ones expected when it is present.
    const model::AdapterRow vpn{"{0E0F1A2B-3C4D-4E5F-8A9B-ACBDCEDFE0F1}",
                                "VPN",
                                "TAP adapter",
                                {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50},
                                3,
                                net::IF_TYPE_ETHERNET_CSMACD,
                                net::IF_OPER_STATUS_UP,
                                {"10.8.0.2"},
                                "ROOT\\NET\\0000"};
    const struct {
        const char* what;
        std::function<void(Workstation&)> change;
        std::string result;
    } cases[] = {
        {"the wired adapter, listed after the wireless one", [](Workstation&) {},
         std::string(kEthernetMac) + " " + kEthernetIp},
        {"no connected wired adapter: the last one listed, disconnected",
         [](Workstation&) {
             // 2 is an operational status other than IF_OPER_STATUS_UP (1). With no connected
             // wired adapter, the last adapter listed is used, even though it is disconnected, and
             // its IP reads as 0.0.0.0.
             ChangeAdapter(kEthernet, [](model::AdapterRow& row) { row.operStatus = 2; });
         },
         std::string(kEthernetMac) + " 0.0.0.0"},
        {"no connected wired adapter, the wireless listed last: its MAC and IP",
         [](Workstation&) {
             // Setting the wired adapter's ifIndex to 2 puts the wireless one last in the list, so
             // the fallback takes the wireless adapter's MAC and IP.
             ChangeAdapter(kEthernet, [](model::AdapterRow& row) {
                 row.operStatus = 2;
                 row.ifIndex = 2;
             });
         },
         std::string(kWifiMac) + " " + kWifiIp},
        {"an adapter without media subtype counts as not wireless",
         [&](Workstation& s) { s.AddAdapterWithoutConnectionKey(vpn); },
         "02-00-4c-4f-4f-50 10.8.0.2"},
        {"the first address that is not 0.0.0.0",
         [](Workstation&) {
             ChangeAdapter(kEthernet, [](model::AdapterRow& row) {
                 row.ipv4 = {"0.0.0.0", "10.0.0.9", "10.0.0.10"};
             });
         },
         std::string(kEthernetMac) + " 10.0.0.9"},
        {"no adapter at all", [](Workstation& s) { s.Exec("DELETE FROM net_adapters"); }, " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Workstation station;
        c.change(station);
        EXPECT_EQ(MacAndIp(station.settings()), c.result);
        // The MAC is the part of the expected result before the first space. For " " that part is
        // empty, and then no computer_mac may be stored at all.
        const std::string mac = c.result.substr(0, c.result.find(' '));
        EXPECT_EQ(station.StoredComputerMac(),
                  mac.empty() ? std::nullopt : std::optional<std::string>(mac));
        // The expected DEBUG line is rebuilt from the two halves of the result. Example: the
        // no-adapter case expects "DEBUG Mac and IP: ,  [ApplicationSettings::GetMacAndIp]".
        EXPECT_EQ(station.Log(), std::vector<std::string>{"DEBUG Mac and IP: " + mac + ", " +
                                                          c.result.substr(c.result.find(' ') + 1) +
                                                          " [ApplicationSettings::GetMacAndIp]"});
    }
}

// The MAC stored at the first start wins over the adapter's new MAC after a restart, while the IP
// is read fresh from the adapter.
TEST(MacAndIpTest, TheStoredComputerMacStaysEvenWhenTheAdaptersChange) {
    Workstation station;
    EXPECT_EQ(MacAndIp(station.settings()), std::string(kEthernetMac) + " " + kEthernetIp);
    EXPECT_EQ(station.StoredComputerMac(), kEthernetMac);

    // The wired card is replaced by another one with another address.
    ChangeAdapter(kEthernet, [](model::AdapterRow& row) {
        row.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        row.ipv4 = {"192.168.1.200"};
    });
    const auto restarted = station.Restart();
    EXPECT_EQ(MacAndIp(*restarted), std::string(kEthernetMac) + " 192.168.1.200");
    EXPECT_EQ(station.StoredComputerMac(), kEthernetMac);
}

TEST(MacAndIpTest, AnAddressOf0000IsAskedForAgainAndAGoodOneIsKept) {
    Workstation station;
    ApplicationSettings& settings = station.settings();
    ChangeAdapter(kEthernet, [](model::AdapterRow& row) { row.operStatus = 2; });
    ChangeAdapter(kWifi, [](model::AdapterRow& row) { row.operStatus = 2; });
    EXPECT_EQ(MacAndIp(settings), std::string(kEthernetMac) + " 0.0.0.0");

    ChangeAdapter(kEthernet, [](model::AdapterRow& row) { row.operStatus = 1; });
    EXPECT_EQ(MacAndIp(settings), std::string(kEthernetMac) + " " + kEthernetIp);

    ChangeAdapter(kEthernet, [](model::AdapterRow& row) { row.ipv4 = {"10.0.0.1"}; });
    EXPECT_EQ(MacAndIp(settings), std::string(kEthernetMac) + " " + kEthernetIp);
    EXPECT_EQ(station.Log(),
              (std::vector<std::string>{
                  "DEBUG Mac and IP: 04-d4-c4-5a-7e-21, 0.0.0.0 [ApplicationSettings::GetMacAndIp]",
                  "DEBUG Mac and IP: 04-d4-c4-5a-7e-21, 192.168.1.23 "
                  "[ApplicationSettings::GetMacAndIp]"}));
}

// A computer_mac already in the registry is used in place of the adapter's MAC and is left as it
// is. The IP still comes from the adapter.
TEST(MacAndIpTest, AComputerMacStoredBeforeIsUsed) {
    Workstation station;
    ASSERT_TRUE(station.settings().PutString(u"computer_mac", u"aa-bb-cc-dd-ee-ff"));
    EXPECT_EQ(MacAndIp(station.settings()), std::string("aa-bb-cc-dd-ee-ff ") + kEthernetIp);
    EXPECT_EQ(station.StoredComputerMac(), "aa-bb-cc-dd-ee-ff");
}

// --- threads ---------------------------------------------------------------------------------

// The event worker, the pipe server and the host thread all ask; every answer must be one of
// the values the model held, never a torn one.
TEST(IdentityThreadsTest, ConcurrentCallersSeeWholeValues) {
    Workstation station;
    ApplicationSettings& settings = station.settings();
    // Long names, so that a reader which copied only part of a value would give a string different
    // from both names.
    const std::string alice = "alice-with-a-name-longer-than-any-small-buffer";
    const std::string bob = "bob-with-a-name-longer-than-any-small-buffer-too";
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // All four readers add to the same counter, so 400 counts their rounds together.
    std::atomic<int> rounds{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                std::string user, name, mac, ip;
                settings.GetLogedOnUser(user);
                settings.GetComputerNameW(name);
                settings.GetMacAndIp(mac, ip);
                if ((user != "operator" && user != alice && user != bob) ||
                    name != "DESKTOP-7K3L9Q2" || mac != kEthernetMac || ip != kEthernetIp)
                    ++bad;
                ++rounds;
            }
        });
    }
    // Until every reader has gone round many times, with a bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Odd rounds put alice and even rounds put bob at the console, so the user keeps changing
    // under the readers. The loop also stops at the deadline, and EXPECT_GE then shows that the
    // rounds were reached rather than cut off by the time limit.
    for (int i = 0; rounds < 400 && std::chrono::steady_clock::now() < deadline; ++i)
        station.PutSessions({{1, "Console", session::WTSActive, 0, i % 2 ? alice : bob}});
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_GE(rounds, 400);
    EXPECT_EQ(bad, 0);
}

}  // namespace
