// The running service answers the console's commands through its pipe, with the wardline tool
// as the console: raw commands, the friendly verbs, and who may ask what.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/command.h"
#include "support/database_file.h"
#include "support/installed_product.h"
#include "support/smtp_server.h"

using namespace std::chrono_literals;

namespace {

constexpr int kNobody = 65534;

std::string PluggedId(const CommandResult& plug) {
    return plug.out.substr(0, plug.out.find('\n'));
}

// The serial number that ends a USB instance id ("USB\VID_0781&PID_5567\SERIAL").
std::string SerialOf(const std::string& instanceId) {
    return instanceId.substr(instanceId.rfind('\\') + 1);
}

// The lines of a reply that hold `needle`: the workstation's built-in devices have rows of their
// own, so a test reads the lines of the device it made.
std::vector<std::string> LinesWith(const std::string& reply, const std::string& needle) {
    std::vector<std::string> lines;
    std::stringstream split(reply);
    for (std::string line; std::getline(split, line);)
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    return lines;
}

class ConsoleTest : public InstalledProduct {
protected:
    void SetUp() override {
        InstalledProduct::SetUp();
        ASSERT_EQ(Wardline({"service", "start", "Wardline Varod"}).exitCode, 0);
        // The pipe is served once the start sequence reached it.
        ASSERT_TRUE(WaitUntil(
            [] {
                return Wardline({"console", "GET:FILETRACING"}).exitCode == 0;
            },
            60s));
        // A device plugged while the service still walks the built-in ones can be missed: its
        // notices are asked for only after the first walk.
        ASSERT_TRUE(WaitUntil(
            [this] { return ReadLog().find("Finished enumerating devices.") != std::string::npos; },
            60s));
    }

    void TearDown() override {
        Wardline({"service", "stop", "--all"});
        InstalledProduct::TearDown();
    }

    // The reply text of one raw command.
    static std::string Reply(const std::string& command) {
        const CommandResult result = Wardline({"console", command});
        EXPECT_EQ(result.exitCode, 0) << command << ": " << result.err;
        std::string text = result.out;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::filesystem::path database() const {
        return machine_.driveC() /
               "Windows/System32/config/systemprofile/AppData/Local/Kestrova/QOR/Brisvault.db";
    }

    // The tool run as an account that is not one of the workstation's administrators.
    CommandResult AsNobody(const std::vector<std::string>& args) {
        // The temporary folders are the test's own: the other account must reach the model.
        for (std::filesystem::path folder = machine_.root(); folder != folder.root_path();
             folder = folder.parent_path()) {
            struct stat info {};
            if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & 0005) != 0005)
                ::chmod(folder.c_str(), (info.st_mode & 07777) | 0005);
        }
        std::vector<std::string> command = {"--reuid=" + std::to_string(kNobody),
                                            "--regid=" + std::to_string(kNobody), "--clear-groups",
                                            (BinDir() / "wardline").string()};
        command.insert(command.end(), args.begin(), args.end());
        return RunCommand("/usr/bin/setpriv", command);
    }
};

TEST_F(ConsoleTest, CommandsAnswerAsTheTableSays) {
    struct Case {
        const char* request;
        const char* reply;
    };
    // In order: later cases read what earlier ones wrote.
    const Case cases[] = {
        {"GET:CLEARLOG", "OK"},
        {"GET:CLEARLOG:x", "OK"},
        {"GET:CLEARLOGS", "ERROR: CMD NOT IMPLEMENTED"},
        {"get:listall", "ERROR: CMD NOT IMPLEMENTED"},
        {"PUT:ENABLE:0", "OK"},
        {"PUT:ENABLE:99", "OK"},
        {"PUT:DISABLE:-1", "OK"},
        {"PUT:DELETE:", "FAILED"},
        {"PUT:DELETE:9", "OK"},
        {"PUT:DESCRIPTION:9:x", "NO"},
        {"PUT:FILETRACING:", "FAILED:INVALIDPARAM"},
        {"PUT:FILETRACING:0", "OK"},
        {"GET:FILETRACING", "NO"},
        {"PUT:FILETRACING:7", "OK"},
        {"GET:FILETRACING", "YES"},
        {"PUT:SETTING:mode.tray:3:2", "1"},
        {"GET:SETTING:mode.tray", "3:2"},
        {"GET:SETTING:no.such.value", ""},
        {"GET:SETTING", ""},
        {"HAS:SETTING", ""},
        {"PUT:SETTING:x:7:abc", "1"},
        {"HAS:SETTING:x", ""},
        {"PUT:SETTING:x", ""},
        {"PUT:SETTING:x:3", ""},
        {"PUT:SETTING:big:5:18446744073709551615", "1"},
        {"GET:SETTING:big", "5:18446744073709551615"},
        {"PUT:SETTING:blob:12:AAEC/w==", "1"},
        {"GET:SETTING:blob", "12:AAEC/w=="},
        {"PUT:SETTING:Notifications\\Subject:10:Hello there", "1"},
        {"GET:SETTING:Notifications\\Subject", "10:Hello there"},
        {"HAS:SETTING:Notifications\\Subject", "1"},
        {"REMOVE:SETTING:Notifications\\Subject", "1"},
        {"REMOVE:SETTING:Notifications\\Subject", ""},
        {"PUT:TESTMAIL", "ERROR:EMAIL NOT ENABLED"},
        {"PUT:RIGHTS", "ERROR:Invalid parameter!"},
        {"PUT:TRUSTED:0", "FAILED"},
        {"PUT:TRUSTEDX", "ERROR: CMD NOT IMPLEMENTED"},
        {"PUT:OTP", "FAILED"},
        {"\nappName: QORMailAgent", "ERROR: CMD NOT IMPLEMENTED"},
        {"\nappName: Other", "ERROR: CMD NOT IMPLEMENTED"},
        {"\nappName: Vaultane2\nftOpId: 3\nfileName1: C:\\a.txt\nfileName2: E:\\a.txt", "ERROR"},
        {"\nappName: Vaultane2\nftOpId: 0\nfileName1: C:\\a.txt\nfileName2: ", "ERROR"},
        {"\nappName: Vaultane2\nftOpId: 0\nfileName1: C:\\a.txt\nfileName2: Q:\\a.txt", "ERROR"},
        {"GET:SYSTEMINFO", "last_connected\tNever\nadmin_phone\t\nadmin_email\t"},
    };
    for (const Case& c : cases) EXPECT_EQ(Reply(c.request), c.reply) << c.request;
}

TEST_F(ConsoleTest, ReportsCountTheLogRowsAndTakeTheDateAsAValue) {
    std::string error;
    ASSERT_TRUE(
        ExecSql(database(),
                "INSERT INTO devices_log (m_dwPid, m_dwVid, m_szSerialNo, m_sysTime, evtType, "
                "m_szFileName, event_id) VALUES "
                "(1, 2, 's', '2024-01-01 10:00:00', 5, 'E:\\a.txt', 1),"
                "(1, 2, 's', '2024-02-01 10:00:00', 5, 'E:\\a.txt', 2),"
                "(1, 2, 's', '2024-03-01 10:00:00', 7, 'E:\\b.txt', 3),"
                "(171, 4660, 'S1', '2024-03-01 11:00:00', 1, '', 4);",
                error))
        << error;
    struct Case {
        const char* request;
        const char* reply;
    };
    // Only the file rows are the test's own; the device reports also list the built-in devices,
    // so their cases read the line of the test's device.
    const Case fileCases[] = {
        {"GET:MOST10FILES", "2\tE:\\a.txt\t\t\t\t5\n1\tE:\\b.txt\t\t\t\t7"},
        {"GET:MOST10FILES:", "2\tE:\\a.txt\t\t\t\t5\n1\tE:\\b.txt\t\t\t\t7"},
        {"GET:MOST10FILES:2024-02-15", "1\tE:\\b.txt\t\t\t\t7"},
        // A quote in the date is text of the value, not the end of it.
        {"GET:MOST10FILES:2099' OR '1'='1", ""},
    };
    for (const Case& c : fileCases) EXPECT_EQ(Reply(c.request), c.reply) << c.request;
    const Case deviceCases[] = {
        {"GET:MOST10DEVICES:", "1\t00AB\t1234\tS1\t\t\t\t\t1\t\t"},
        {"GET:LAST10DEVICES", "00AB\t1234\tS1\t\t\t\t\t1\t\t"},
    };
    for (const Case& c : deviceCases) {
        const std::string reply = Reply(c.request);
        EXPECT_EQ(LinesWith(reply, "00AB\t1234\tS1\t"), std::vector<std::string>{c.reply})
            << c.request << ":\n"
            << reply;
    }
    // Every row there was when the log was cleared is gone (a built-in device may still log).
    const std::string last = *QueryText(database(), "SELECT MAX(rowid) FROM devices_log;");
    EXPECT_EQ(Reply("GET:CLEARLOG"), "OK");
    EXPECT_EQ(
        QueryText(database(), "SELECT COUNT(*) FROM devices_log WHERE rowid <= " + last + ";"),
        "0");
}

TEST_F(ConsoleTest, RightsAreReplacedFromAFileOfWordsAndReadBack) {
    const std::filesystem::path file = machine_.root() / "rights.txt";
    std::ofstream(file) << "# type, vid, pid, serial, right, white list, file types, rule\n"
                           "1,781,5567,4C530001230423116293,read-only,0,,0\n"
                           "5\t0\t0\t\tdeny\t0\t\t0\n";
    const CommandResult set = Wardline({"rights", "set", file.string()});
    ASSERT_EQ(set.exitCode, 0) << set.out << set.err;
    const CommandResult json = Wardline({"rights", "get", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto rows = nlohmann::json::parse(json.out);
    bool stick = false, deniedClass = false;
    for (const auto& row : rows) {
        if (row["TYPE"] == "1" && row["SERIAL"] == "4C530001230423116293" && row["RIGHT"] == "10")
            stick = true;
        if (row["TYPE"] == "5" && row["RIGHT"] == "0") deniedClass = true;
    }
    EXPECT_TRUE(stick) << json.out;
    EXPECT_TRUE(deniedClass) << json.out;
    const CommandResult table = Wardline({"rights", "get"});
    EXPECT_TRUE(table.out.starts_with("TYPE  VID")) << table.out;
    EXPECT_NE(table.out.find("read-only"), std::string::npos) << table.out;

    std::ofstream(file) << "1,781,5567,X,sometimes,0,,0\n";
    const CommandResult wrong = Wardline({"rights", "set", file.string()});
    EXPECT_NE(wrong.exitCode, 0);
    EXPECT_NE(wrong.err.find("unknown right 'sometimes'"), std::string::npos) << wrong.err;
}

// The companion application reports a copy between the computer and its own drive; the report
// names the drive by its letter alone, which must find the stick mounted there.
TEST_F(ConsoleTest, ACompanionReportFindsTheStickByItsDriveLetter) {
    const std::string id = PluggedId(Wardline({"machine", "plug", "usb-stick"}));
    ASSERT_FALSE(id.empty());
    const std::string report =
        "\nappName: Vaultane2\nftOpId: 0\nfileName1: C:\\plan.txt\nfileName2: E:\\plan.txt";
    ASSERT_TRUE(WaitUntil([&] { return Reply(report) == "OK"; }, 60s))
        << "the report never found the stick at E:";
    const std::string stickRows =
        "SELECT COUNT(*) FROM devices_log WHERE evtType IN (24, 25) "
        "AND m_szSerialNo = '" +
        SerialOf(id) + "';";
    EXPECT_TRUE(WaitUntil([&] { return QueryText(database(), stickRows) != "0"; }, 30s));
}

TEST_F(ConsoleTest, DevicesListsAPluggedStickWithItsLetterAndRight) {
    const std::string id = PluggedId(Wardline({"machine", "plug", "usb-stick"}));
    ASSERT_FALSE(id.empty());
    // The stick's entry among the built-in devices' ones.
    const auto stickEntries = [&id] {
        const auto list = nlohmann::json::parse(Wardline({"devices", "--json"}).out);
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& entry : list)
            if (entry["instance_id"] == id) entries.push_back(entry);
        return entries;
    };
    // Listed at once; its drive letter once the filter client found its volume.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto entries = stickEntries();
            return entries.size() == 1 && entries[0]["letters"] == "E";
        },
        60s));
    const CommandResult table = Wardline({"devices"});
    EXPECT_TRUE(table.out.starts_with("#  NAME")) << table.out;
    EXPECT_EQ(LinesWith(table.out, id).size(), 1u) << table.out;
    const auto entries = stickEntries();
    ASSERT_EQ(entries.size(), 1u) << entries.dump();
    const auto& stick = entries[0];
    EXPECT_EQ(stick["letters"], "E");
    EXPECT_EQ(stick["type"], 1);
    EXPECT_EQ(stick["right"], "0");  // nothing listed allows it
    EXPECT_EQ(stick["connected"], true);

    const std::string index = std::to_string(stick["index"].get<unsigned>());
    EXPECT_EQ(Reply("PUT:DESCRIPTION:" + index + ":my stick"), "OK");
    const std::string all = Reply("GET:LISTALL");
    const auto described = LinesWith(all, "\tmy stick\t");
    ASSERT_EQ(described.size(), 1u) << all;
    EXPECT_NE(described[0].find(id), std::string::npos) << all;
}

TEST_F(ConsoleTest, ANonAdministratorIsRefusedWhatOnlyAdministratorsMayAsk) {
    const std::string before = Reply("GET:RIGHTS:");
    const CommandResult rights = AsNobody({"console", "PUT:RIGHTS:1\t0\t0\t\t1\t0\t\t0"});
    EXPECT_EQ(rights.out, "ERROR:ACCESS DENIED\n") << rights.err;
    EXPECT_EQ(Reply("GET:RIGHTS:"), before) << "a refused request changed the rights";

    for (const char* request :
         {"GET:LISTALL", "PUT:SETTING:mode.tray:3:0", "GET:CLEARLOG", "PUT:TRUSTED:1"})
        EXPECT_EQ(AsNobody({"console", request}).out, "ERROR:ACCESS DENIED\n") << request;
    EXPECT_EQ(Reply("HAS:SETTING:mode.tray"), "");

    // What a user's own programs ask is answered (and refused on its merits).
    EXPECT_EQ(AsNobody({"console", "PUT:OTP:0123456789"}).out, "FAILED\n");
    EXPECT_EQ(AsNobody({"console", "\nappName: Vaultane2\nftOpId: 9"}).out, "ERROR\n");

    const std::string log = ReadLog();
    EXPECT_NE(log.find("of user 65534 is no administrator and may not ask 'PUT:RIGHTS:*'"),
              std::string::npos);
}

TEST_F(ConsoleTest, SettingVerbsWriteReadAndRemove) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string firstLine;
    };
    const Case cases[] = {
        {{"setting", "set", "mode.tray", "dword", "2"}, 0, "mode.tray: set"},
        {{"setting", "get", "mode.tray"}, 0, "NAME       TYPE   VALUE"},
        {{"setting", "set", "admin.email", "string", "it@example.org"}, 0, "admin.email: set"},
        {{"setting", "set", "x", "float", "1"}, 1, ""},
        // The service would store its own reading of these (0, a wrapped number, nothing) and
        // answer as for a good value; the tool refuses them, so mode.tray keeps its 2.
        {{"setting", "set", "mode.tray", "dword", "abc"}, 1, ""},
        {{"setting", "set", "mode.tray", "dword", "4294967296"}, 1, ""},
        {{"setting", "set", "mode.tray", "dword", "-1"}, 1, ""},
        {{"setting", "set", "mode.tray", "qword", "18446744073709551616"}, 1, ""},
        {{"setting", "set", "mode.tray", "binary", "not base64!"}, 1, ""},
        {{"setting", "set", "mode:tray", "dword", "1"}, 1, ""},
        {{"setting", "get", "mode.tray"}, 0, "NAME       TYPE   VALUE"},
        {{"setting", "set", "big", "DWORD", "4294967295"}, 0, "big: set"},
        {{"setting", "set", "bytes", "binary", "AAEC"}, 0, "bytes: set"},
        {{"setting", "remove", "admin.email"}, 0, "admin.email: removed"},
        {{"setting", "remove", "admin.email"}, 1, "admin.email: was not set"},
        {{"setting", "get", "admin.email"}, 1, ""},
    };
    for (const Case& c : cases) {
        const CommandResult result = Wardline(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[1] << " " << c.args[2] << result.err;
        EXPECT_EQ(result.out.substr(0, result.out.find('\n')), c.firstLine) << c.args[2];
    }
    const auto json =
        nlohmann::json::parse(Wardline({"setting", "get", "mode.tray", "--json"}).out);
    EXPECT_EQ(json["type"], "dword");
    EXPECT_EQ(json["value"], "2");
    EXPECT_EQ(Reply("GET:SETTING:big"), "3:4294967295");
    EXPECT_EQ(Reply("GET:SETTING:bytes"), "12:AAEC");
}

TEST_F(ConsoleTest, TheTestMailReachesARealSmtpServerOnlyWhileMailIsEnabled) {
    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    struct Setting {
        const char* name;
        const char* type;
        std::string value;
    };
    const Setting settings[] = {
        {"Notifications\\Enabled", "dword", "1"},
        {"Notifications\\SmtpServer", "string", "127.0.0.1:" + std::to_string(server.port())},
        {"Notifications\\SmtpAuthRequired", "dword", "1"},
        {"Notifications\\SmtpUsername", "string", SmtpServer::kLogin},
        // The console stores the password in Base64.
        {"Notifications\\SmtpPassword", "string", "cGE1NTp3b3Jk"},
        {"Notifications\\From", "string", "varod@wardline.test"},
        {"Notifications\\To", "string", "admin@wardline.test"},
    };
    for (const Setting& setting : settings)
        ASSERT_EQ(Wardline({"setting", "set", setting.name, setting.type, setting.value}).exitCode,
                  0)
            << setting.name;

    EXPECT_EQ(Reply("PUT:TESTMAIL"), "OK") << ReadLog();
    const auto mails = server.WaitForMessages(1, 60s);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].authLogin, SmtpServer::kLogin);
    EXPECT_EQ(mails[0].rcptTo, std::vector<std::string>{"admin@wardline.test"});
    EXPECT_NE(mails[0].Body().find("The settings you entered are working."), std::string::npos)
        << mails[0].Body();

    ASSERT_EQ(Wardline({"setting", "set", "Notifications\\Enabled", "dword", "0"}).exitCode, 0);
    EXPECT_EQ(Reply("PUT:TESTMAIL"), "ERROR:EMAIL NOT ENABLED");
    EXPECT_EQ(server.Messages().size(), 1u);
}

// The event types of one device's rows, oldest first, as `wardline log --json` prints them.
// The device list's rows of one device. The trust check's "not trusted" row (11) is left out: it
// is written from the trusted-devices thread, in any order with the list's rows.
std::vector<std::string> LoggedTypes(const std::string& serial) {
    std::vector<std::string> types;
    std::stringstream lines(Wardline({"log", "--json", "--limit", "100"}).out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const auto row = nlohmann::json::parse(line);
        if (row["SERIAL"] == serial && row["EVENT TYPE"] != "11")
            types.push_back(row["EVENT TYPE"]);
    }
    return types;
}

TEST_F(ConsoleTest, APlugABlockAndAnUnplugAreLoggedInOrderAndFollowShowsTheNextOne) {
    const std::string id = PluggedId(Wardline({"machine", "plug", "usb-stick"}));
    ASSERT_FALSE(id.empty());
    const std::string serial = SerialOf(id);
    // Connected, then blocked (nothing allows the stick).
    ASSERT_TRUE(WaitUntil([&] { return LoggedTypes(serial).size() >= 2; }, 60s))
        << Wardline({"log", "--json", "--limit", "100"}).out;
    ASSERT_EQ(Wardline({"machine", "unplug", id}).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return LoggedTypes(serial).size() >= 3; }, 60s));
    EXPECT_EQ(LoggedTypes(serial), (std::vector<std::string>{"1", "4", "2"}));
    const CommandResult table = Wardline({"log"});
    EXPECT_TRUE(table.out.starts_with("TIME ")) << table.out;
    EXPECT_NE(table.out.find("disconnected"), std::string::npos) << table.out;

    // The rows the test writes take ids above the service's, as its next events would.
    const auto newestId = QueryText(database(), "SELECT max(event_id) FROM devices_log;");
    ASSERT_TRUE(newestId.has_value());
    const std::uint64_t base = std::stoull(newestId->empty() ? "0" : *newestId) + 1000;
    const auto fileRow = [](const std::string& name, std::uint64_t eventId) {
        return "INSERT INTO devices_log (m_sysTime, evtType, m_szFileName, m_szFileHash, "
               "event_id) VALUES ('2030-01-01 00:00:00', 6, 'E:\\" +
               name + "', 'd41d8cd98f00b204e9800998ecf8427e', " + std::to_string(eventId) + ");";
    };
    // A file row already in the log: the follower shows it in its first page.
    std::string error;
    ASSERT_TRUE(ExecSql(database(), fileRow("pruned.txt", base), error)) << error;
    const std::filesystem::path followed = machine_.root() / "followed.txt";
    const std::string tool = (BinDir() / "wardline").string();
    const pid_t follower = Spawn([&] {
        FILE* out = std::freopen(followed.c_str(), "w", stdout);
        if (out == nullptr) return 1;
        ::execl(tool.c_str(), tool.c_str(), "log", "--follow", "--files", nullptr);
        return 127;
    });
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(followed).starts_with("TIME"); }, 30s));
    Wardline({"machine", "plug", "usb-stick"});
    // The stick's connection is no file operation; its row shows only without --files. The new
    // file row comes with a prune of the old one, so the log holds as many file rows as before.
    ASSERT_TRUE(ExecSql(database(),
                        "DELETE FROM devices_log WHERE event_id = " + std::to_string(base) + "; " +
                            fileRow("followed.txt", base + 1),
                        error))
        << error;
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadWholeFile(followed).find("E:\\followed.txt") != std::string::npos; }, 60s))
        << ReadWholeFile(followed);
    // Each row shows once: by the time a later one shows, the earlier ones were not repeated.
    ASSERT_TRUE(ExecSql(database(), fileRow("later.txt", base + 2), error)) << error;
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadWholeFile(followed).find("E:\\later.txt") != std::string::npos; }, 60s))
        << ReadWholeFile(followed);
    const std::string text = ReadWholeFile(followed);
    for (const char* name : {"E:\\pruned.txt", "E:\\followed.txt"})
        EXPECT_EQ(text.find(name), text.rfind(name)) << name << " shown twice:\n" << text;
    // The rows that come later line up under the header as the first page's do.
    std::stringstream lines(text);
    std::string header;
    std::getline(lines, header);
    for (std::string row; std::getline(lines, row);)
        EXPECT_EQ(row.find("E:\\"), header.find("FILE")) << text;
    // A file row shows what was done to the file (6: written) and the file's digest.
    EXPECT_NE(ReadWholeFile(followed).find("file written"), std::string::npos)
        << ReadWholeFile(followed);
    EXPECT_NE(ReadWholeFile(followed).find("E:\\followed.txt  d41d8cd98f00b204e9800998ecf8427e"),
              std::string::npos)
        << ReadWholeFile(followed);
    EXPECT_EQ(ReadWholeFile(followed).find("connected"), std::string::npos);
    // Ctrl-C ends it: by the signal (130 to a shell) or by a clean exit.
    ::kill(follower, SIGINT);
    const int exitCode = ExitCodeOf(follower);
    EXPECT_TRUE(exitCode == 0 || exitCode == 130) << exitCode;
}

TEST_F(ConsoleTest, ALogConditionOrOrderingThatWritesChangesNothing) {
    std::string error;
    ASSERT_TRUE(ExecSql(database(),
                        "INSERT INTO devices_log (m_sysTime, evtType, event_id) VALUES "
                        "('2024-01-01 10:00:00', 1, 1), ('2024-01-02 10:00:00', 5, 2);",
                        error))
        << error;
    // The built-in devices log rows of their own while the test runs: count the test's rows.
    const std::string ownRows = "SELECT COUNT(*) FROM devices_log WHERE m_sysTime LIKE '2024-%';";
    ASSERT_EQ(QueryText(database(), ownRows), "2");
    for (const char* request : {
             "GET:LOG:FILTER:0:*:WHERE:1=1; DELETE FROM devices_log:",
             "GET:LOG:FILTER:0:*:WHERE:dl.evtType = 1:ORDER:1; DROP TABLE devices_log",
             "GET:LOG:COUNT:WHERE:1=1; UPDATE devices_log SET evtType = 0",
             "GET:LOG:FILTER:0:*:WHERE:1=1; ATTACH DATABASE 'x.db' AS x:",
         })
        EXPECT_EQ(Reply(request), "") << request;
    EXPECT_EQ(QueryText(database(), ownRows), "2");
    EXPECT_EQ(QueryText(database(), "SELECT COUNT(*) FROM devices_log WHERE evtType = 0;"), "0");
    EXPECT_EQ(Reply("GET:LOG:COUNT:WHERE:dl.evtType IN (5, 6, 7, 8, 9)"), "1");
    const CommandResult refused = Wardline({"log", "--where", "1=1; DELETE FROM devices_log"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("check --where"), std::string::npos) << refused.err;
}

}  // namespace

namespace {

class NotifierTest : public InstalledProduct {};

TEST_F(NotifierTest, TheToolPrintsWhatTheServiceSendsTheNotifierWithItsTime) {
    const std::filesystem::path printed = machine_.root() / "notifier.txt";
    const std::string tool = (BinDir() / "wardline").string();
    const pid_t notifier = Spawn([&] {
        FILE* out = std::freopen(printed.c_str(), "w", stdout);
        if (out == nullptr) return 1;
        ::execl(tool.c_str(), tool.c_str(), "notifier", nullptr);
        return 127;
    });
    ASSERT_TRUE(WaitUntil(
        [&] {
            return std::filesystem::exists(machine_.root() / "pipe" / "KAV.NOTIFIER.1.4F78") &&
                   std::filesystem::exists(machine_.root() / "pipe" /
                                           "KAV.SETTINGS-CONSOLE.1.4F78");
        },
        30s));
    ASSERT_EQ(Wardline({"service", "start", "Wardline Varod"}).exitCode, 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadWholeFile(printed).find("kav_show_notifier:1") != std::string::npos; },
        60s))
        << ReadWholeFile(printed);
    Wardline({"service", "stop", "--all"});
    ::kill(notifier, SIGTERM);
    EXPECT_EQ(ExitCodeOf(notifier), 0);

    const std::string text = ReadWholeFile(printed);
    EXPECT_TRUE(text.starts_with("TIME")) << text;
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  notifier +kav_no_network\\t1)");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
    // Every message starts under the header's MESSAGE, whichever pipe brought it.
    std::stringstream lines(text);
    std::string header;
    std::getline(lines, header);
    for (std::string row; std::getline(lines, row);)
        EXPECT_EQ(row.find("kav_"), header.find("MESSAGE")) << text;
}

}  // namespace
