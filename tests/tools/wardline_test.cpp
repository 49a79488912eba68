// The wardline tool run as a program on a fresh workstation model: its exit codes, its output
// and what its commands leave in the model.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/security.h"
#include "platform/text.h"
#include "support/command.h"
#include "support/temp_machine.h"

using namespace plat;
using ::testing::HasSubstr;

namespace {

namespace stdfs = std::filesystem;

// Tail of the missing-model message, compared in full with the err output.
constexpr char kNoModelHint[] = "; run 'wardline machine init'\n";
// The Windows message for error 2, expected wherever a key, value or file is absent.
constexpr char kFileNotFound[] = "error 2: The system cannot find the file specified.\n";

// Builds a trace label with each argument in brackets, so empty or spaced arguments stay visible:
// {"reg", ""} becomes "wardline [reg] []".
std::string Joined(const std::vector<std::string>& args) {
    std::string text = "wardline";
    for (const auto& arg : args) text += " [" + arg + "]";
    return text;
}

std::string ReadFile(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Creates or truncates the file and writes the content. The stream is a temporary, so it is closed
// before the permissions are applied.
void WriteFile(const stdfs::path& path, const std::string& content, stdfs::perms perms) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    stdfs::permissions(path, perms);
}

// Only the owner's execute bit is checked.
bool Executable(const stdfs::path& path) {
    return (stdfs::status(path).permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
}

// Reads a value under HKLM through the registry layer rather than through the tool, so the tests
// see what was stored and not what is printed. Any open or query failure gives nullopt.
std::optional<reg::Value> StoredValue(std::u16string_view subkey, std::u16string_view name) {
    reg::Key key;
    reg::Value value;
    if (reg::Key::Open(reg::Hive::LocalMachine, subkey, key) != ERROR_SUCCESS ||
        key.QueryValue(name, value) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// Points $WARDLINE_MACHINE elsewhere for a while, for the tool and for this process.
class ScopedMachineEnv {
public:
    // Saves the current value and sets the new one with overwrite enabled. The destructor writes
    // the saved value back.
    explicit ScopedMachineEnv(const stdfs::path& root) : previous_(getenv("WARDLINE_MACHINE")) {
        setenv("WARDLINE_MACHINE", root.c_str(), 1);
    }
    ~ScopedMachineEnv() { setenv("WARDLINE_MACHINE", previous_.c_str(), 1); }

private:
    std::string previous_;
};

class WardlineToolTest : public ::testing::Test {
protected:
    TempMachine machine_;
};

// ---- command line ----

TEST_F(WardlineToolTest, BadCommandLinesExitTwoWithTheUsageOfTheCommandAndChangeNothing) {
    // This key never exists in the model. The check after the loop proves that none of the
    // rejected commands created it.
    const std::string key = "HKLM\\SOFTWARE\\WardlineTest";
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string usage;
    };
    // Range cases: 4294967296 is 2^32, one above the largest REG_DWORD, and 0x10000000000000000 is
    // 2^64. "abc" has an odd number of hex digits and "0g" contains a non-hex digit. "a\\0\\0b"
    // has an empty item between its two separators.
    const Case cases[] = {
        {{}, "A subcommand is required", "Usage: wardline [OPTIONS] SUBCOMMAND"},
        {{"frobnicate"}, "unknown command 'frobnicate'", "Usage: wardline [OPTIONS]"},
        {{"machine"}, "A subcommand is required", "Usage: wardline machine"},
        {{"machine", "init", "--hard"},
         "unexpected argument '--hard'",
         "Usage: wardline machine init"},
        {{"service", "frob"}, "unknown command 'frob'", "Usage: wardline service"},
        {{"service", "start"}, "name is required", "Usage: wardline service start"},
        {{"service", "stop"}, "give a service NAME or --all", "Usage: wardline service stop"},
        {{"service", "stop", "fenwatch", "--all"}, "--all", "Usage: wardline service stop"},
        {{"service", "config", "fenwatch"}, "nothing to change", "Usage: wardline service config"},
        {{"service", "config", "fenwatch", "start="},
         "start= needs a value",
         "Usage: wardline service config"},
        {{"service", "config", "fenwatch", "start=", "sometimes"},
         "start= takes auto, demand or disabled, not 'sometimes'",
         "Usage: wardline service config"},
        {{"service", "config", "fenwatch", "start=auto", "start=demand"},
         "start= is given twice",
         "Usage: wardline service config"},
        {{"service", "config", "fenwatch", "type=", "own"},
         "unknown setting 'type='",
         "Usage: wardline service config"},
        {{"reg", "query"}, "KEY is missing", "Usage: wardline reg query"},
        {{"reg", "query", key, "/v"}, "/v needs a value", "Usage: wardline reg query"},
        {{"reg", "query", key, "/q"}, "unknown switch '/q'", "Usage: wardline reg query"},
        {{"reg", "query", key, "/t", "REG_SZ"}, "unknown switch '/t'", "Usage: wardline reg query"},
        {{"reg", "query", "HKXX\\SOFTWARE"},
         "invalid key name 'HKXX\\SOFTWARE'",
         "Usage: wardline reg query"},
        {{"reg", "add", "SOFTWARE\\WardlineTest", "/v", "a"},
         "invalid key name",
         "Usage: wardline reg add"},
        {{"reg", "add", key, "/t", "REG_SZ", "/d", "x"},
         "/v NAME is missing",
         "Usage: wardline reg add"},
        {{"reg", "add", key, "/v", "a", "/v", "b"}, "/v is given twice", "Usage: wardline reg add"},
        {{"reg", "add", key, "/v", "a", "extra"},
         "unexpected argument 'extra'",
         "Usage: wardline reg add"},
        {{"reg", "add", key, "/v", "a", "/t", "REG_TEXT", "/d", "x"},
         "invalid type 'REG_TEXT'",
         "Usage: wardline reg add"},
        {{"reg", "add", key, "/v", "a", "/t", "REG_NONE"},
         "invalid type 'REG_NONE'",
         "Usage: wardline reg add"},
        {{"reg", "add", key, "/v", "a", "/t", "REG_DWORD", "/d", "12abc"},
         "invalid REG_DWORD data '12abc'",
         "Usage: wardline reg add"},
        {{"reg", "add", key, "/v", "a", "/t", "REG_DWORD", "/d", "4294967296"},
         "invalid REG_DWORD data '4294967296'",
         "Usage: wardline reg add"},
        {{"reg", "add", key, "/v", "a", "/t", "REG_DWORD", "/d", "-1"},
         "invalid REG_DWORD data '-1'",
         "Usage: wardline reg add"},
        {{"reg", "add", key, "/v", "a", "/t", "REG_QWORD", "/d", "0x"},
         "invalid REG_QWORD data '0x'",
         "Usage: wardline reg add"},
        {{"reg", "add", key, "/v", "a", "/t", "REG_QWORD", "/d", "0x10000000000000000"},
         "invalid REG_QWORD data",
         "Usage: wardline reg add"},
        {{"reg", "add", key, "/v", "a", "/t", "REG_BINARY", "/d", "abc"},
         "REG_BINARY data must be pairs of hex digits",
         "Usage: wardline reg add"},
        {{"reg", "add", key, "/v", "a", "/t", "REG_BINARY", "/d", "0g"},
         "REG_BINARY data must be pairs of hex digits",
         "Usage: wardline reg add"},
        {{"reg", "add", key, "/v", "a", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"},
         "REG_MULTI_SZ data has an empty item",
         "Usage: wardline reg add"},
        {{"reg", "delete", key, "/f"}, "/v NAME is missing", "Usage: wardline reg delete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const CommandResult result = Wardline(c.args);
        // Exit code 2 marks a usage error and is kept apart from 1, which the other tests expect
        // when a valid command fails.
        EXPECT_EQ(result.exitCode, 2);
        // Nothing may reach stdout on a usage error. Each case also needs both the specific
        // message and the usage of the command that was typed.
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, HasSubstr("wardline: "));
        EXPECT_THAT(result.err, HasSubstr(c.message));
        EXPECT_THAT(result.err, HasSubstr(c.usage));
    }
    // Opening the key must fail with not-found, which shows that no rejected add or delete wrote
    // to the registry.
    reg::Key untouched;
    EXPECT_EQ(reg::Key::Open(reg::Hive::LocalMachine, u"SOFTWARE\\WardlineTest", untouched),
              ERROR_FILE_NOT_FOUND);
}

// Every level of --help must exit 0 and print only to stdout. The top-level help appears in two
// cases so that two sets of entries are checked against it.
TEST_F(WardlineToolTest, HelpOfEachLevelListsWhatItOffers) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{"--help"}, {"Usage: wardline", "machine", "service", "reg"}},
        {{"machine", "--help"}, {"Usage: wardline machine", "init", "install"}},
        {{"machine", "init", "--help"}, {"--force"}},
        {{"service", "--help"}, {"start", "stop", "status", "list", "config"}},
        {{"service", "stop", "--help"}, {"--all"}},
        {{"reg", "--help"}, {"query", "add", "delete", "REG_MULTI_SZ"}},
        {{"reg", "add", "--help"}, {"Usage: wardline reg add", "KEY /v NAME"}},
        {{"--help"}, {"console", "devices", "log", "rights", "setting", "otp", "notifier"}},
        {{"log", "--help"}, {"--files", "--limit", "--where", "--follow", "--json"}},
        {{"rights", "--help"}, {"get", "set"}},
        {{"rights", "set", "--help"}, {"read-only", "FILE"}},
        {{"setting", "--help"}, {"get", "set", "remove"}},
        {{"setting", "set", "--help"}, {"dword, qword, string or binary"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const CommandResult result = Wardline(c.args);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        for (const auto& text : c.shown) EXPECT_THAT(result.out, HasSubstr(text));
    }
}

// ---- the model ----

TEST_F(WardlineToolTest, PathTranslatesBetweenTheWorkstationAndTheHost) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
    };
    // Expected host paths are built from the model root, so they follow wherever the temporary
    // machine lives.
    const stdfs::path driveC = machine_.root() / "drive_c";
    // Windows paths are matched case-insensitively and printed in their stored case, so
    // c:\windows\system32 gives drive_c/Windows/System32. A host path converts back to C:\Windows,
    // and an unknown drive exits 1 with nothing on stdout.
    const Case cases[] = {
        {{"path", "C:\\Windows"}, 0, (driveC / "Windows").string() + "\n"},
        {{"path", "c:\\windows\\system32"}, 0, (driveC / "Windows" / "System32").string() + "\n"},
        {{"path", (driveC / "Windows").string()}, 0, "C:\\Windows\n"},
        {{"path", "Q:\\nothing"}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const CommandResult result = Wardline(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
    // Run once more because the case table does not check stderr.
    EXPECT_THAT(Wardline({"path", "Q:\\nothing"}).err, HasSubstr("no drive Q:"));
}

TEST_F(WardlineToolTest, VersionNamesTheProductVersion) {
    const CommandResult result = Wardline({"--version"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "wardline 4.0.8.3\n");
}

TEST_F(WardlineToolTest, MissingModelIsReportedByEveryCommandUntilInitCreatesOne) {
    // A path next to the temporary model that does not exist yet.
    const stdfs::path absent = machine_.root().parent_path() / "elsewhere" / "machine";
    // Set before any command runs, and restored when the test ends.
    ScopedMachineEnv env(absent);
    // Registry, service, install and console commands alike must each report the same missing
    // model.
    const std::vector<std::string> commands[] = {
        {"reg", "query", "HKLM\\SOFTWARE"},
        {"reg", "add", "HKLM\\SOFTWARE\\WardlineTest", "/v", "a", "/d", "b"},
        {"reg", "delete", "HKLM\\SOFTWARE\\WardlineTest", "/v", "a", "/f"},
        {"service", "status", "fenwatch"},
        {"service", "list"},
        {"service", "start", "fenwatch"},
        {"service", "stop", "fenwatch"},
        {"service", "stop", "--all"},
        {"service", "config", "fenwatch", "start=", "auto"},
        {"machine", "install"},
        // The service's console verbs find no pipe: the missing model is the cause to name.
        {"devices"},
        {"log"},
        {"setting", "get", "mode.tray"},
        {"console", "GET:SYSTEMINFO"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(Joined(args));
        const CommandResult result = Wardline(args);
        // Each command must exit 1 with exactly the missing-model message and the init hint.
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err,
                  "wardline: no workstation model at " + absent.string() + kNoModelHint);
    }
    // None of the commands may create the model folder as a side effect.
    EXPECT_FALSE(stdfs::exists(absent));

    // Init creates the model at the overridden path, and the new model already holds the base
    // registry values queried next.
    const CommandResult init = Wardline({"machine", "init"});
    EXPECT_EQ(init.exitCode, 0) << init.err;
    EXPECT_EQ(init.out, "created the workstation model at " + absent.string() + "\n");
    const CommandResult query =
        Wardline({"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "/v",
                  "ProductName"});
    EXPECT_EQ(query.exitCode, 0) << query.err;
    EXPECT_THAT(query.out, HasSubstr("    ProductName    REG_SZ    Windows 10 Pro\n"));
}

TEST_F(WardlineToolTest, MachineInitReplacesAnExistingModelOnlyWithForce) {
    const std::vector<std::string> queryMarker = {"reg", "query", "HKLM\\SOFTWARE\\Marker", "/v",
                                                  "kept"};
    // A marker value shows whether the model was replaced.
    ASSERT_EQ(
        Wardline({"reg", "add", "HKLM\\SOFTWARE\\Marker", "/v", "kept", "/d", "yes"}).exitCode, 0);

    // Without --force, init refuses and exits 1. The lines below also require the refusal to
    // describe what would be lost and to leave the marker in place.
    const CommandResult refused = Wardline({"machine", "init"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("already exists"));
    EXPECT_THAT(refused.err, HasSubstr("--force"));
    // It says what --force would throw away before anyone types it.
    EXPECT_THAT(refused.err, HasSubstr("deletes it for good: its registry, services and device "
                                       "tree (0 plugged devices), drive C:"));
    EXPECT_THAT(refused.err, HasSubstr("the files of 0 media kept under media/"));
    EXPECT_EQ(Wardline(queryMarker).exitCode, 0) << "the refused init changed the model";

    // With --force the model is recreated from scratch, so the marker lookup fails with error 2.
    const CommandResult forced = Wardline({"machine", "init", "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_EQ(forced.out, "created the workstation model at " + machine_.root().string() + "\n");
    const CommandResult gone = Wardline(queryMarker);
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_THAT(gone.err, HasSubstr(kFileNotFound));
}

// ---- reg ----

TEST_F(WardlineToolTest, RegAddStoresEachTypeAsWindowsDoesAndQueryPrintsItBack) {
    struct Case {
        const char* name;
        const char* type;
        const char* data;
        // The type as the registry layer reports it.
        DWORD storedType;
        // The exact stored bytes.
        std::vector<std::uint8_t> bytes;
        const char* shown;
    };
    // Strings are stored as little-endian UTF-16 with a two-byte terminator, so "hello world"
    // takes 24 bytes and an empty REG_SZ is just {0, 0}. REG_MULTI_SZ uses a literal
    // backslash-zero as the separator on the command line: "a\\0bc" stores a, NUL, bc, NUL, NUL,
    // and an empty one stores {0, 0}. An empty REG_BINARY stores no bytes.
    const Case cases[] = {
        {"text",
         "REG_SZ",
         "hello world",
         reg::REG_SZ,
         {'h', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0, ' ', 0,
          'w', 0, 'o', 0, 'r', 0, 'l', 0, 'd', 0, 0,   0},
         "hello world"},
        {"empty", "REG_SZ", "", reg::REG_SZ, {0, 0}, ""},
        {"umlaut",
         "reg_sz",
         "Gr\xc3\xb6\xc3\x9f"
         "e",
         reg::REG_SZ,
         {'G', 0, 'r', 0, 0xF6, 0, 0xDF, 0, 'e', 0, 0, 0},
         "Gr\xc3\xb6\xc3\x9f"
         "e"},
        {"path",
         "REG_SZ",
         "/usr/bin",
         reg::REG_SZ,
         {'/', 0, 'u', 0, 's', 0, 'r', 0, '/', 0, 'b', 0, 'i', 0, 'n', 0, 0, 0},
         "/usr/bin"},
        {"dash", "REG_SZ", "-x", reg::REG_SZ, {'-', 0, 'x', 0, 0, 0}, "-x"},
        {"expand",
         "REG_EXPAND_SZ",
         "%SystemRoot%",
         reg::REG_EXPAND_SZ,
         {'%', 0,   'S', 0,   'y', 0,   's', 0,   't', 0,   'e', 0, 'm',
          0,   'R', 0,   'o', 0,   'o', 0,   't', 0,   '%', 0,   0, 0},
         "%SystemRoot%"},
        {"decimal", "REG_DWORD", "42", reg::REG_DWORD, {42, 0, 0, 0}, "0x2a"},
        {"hex", "REG_DWORD", "0xDEADbeef", reg::REG_DWORD, {0xEF, 0xBE, 0xAD, 0xDE}, "0xdeadbeef"},
        {"dword-max",
         "REG_DWORD",
         "4294967295",
         reg::REG_DWORD,
         {0xFF, 0xFF, 0xFF, 0xFF},
         "0xffffffff"},
        {"qword",
         "REG_QWORD",
         "0x100000002",
         reg::REG_QWORD,
         {2, 0, 0, 0, 1, 0, 0, 0},
         "0x100000002"},
        {"qword-max",
         "REG_QWORD",
         "18446744073709551615",
         reg::REG_QWORD,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "0xffffffffffffffff"},
        {"binary", "REG_BINARY", "00ff10Ab", reg::REG_BINARY, {0x00, 0xFF, 0x10, 0xAB}, "00FF10AB"},
        {"no-bytes", "REG_BINARY", "", reg::REG_BINARY, {}, ""},
        {"multi",
         "REG_MULTI_SZ",
         "a\\0bc",
         reg::REG_MULTI_SZ,
         {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0},
         "a\\0bc"},
        {"multi-one",
         "REG_MULTI_SZ",
         "only",
         reg::REG_MULTI_SZ,
         {'o', 0, 'n', 0, 'l', 0, 'y', 0, 0, 0, 0, 0},
         "only"},
        {"multi-none", "REG_MULTI_SZ", "", reg::REG_MULTI_SZ, {0, 0}, ""},
    };
    const std::string key = "HKLM\\SOFTWARE\\WardlineTest";
    // Each case goes through the full round trip: add, raw read, query, delete.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult add =
            Wardline({"reg", "add", key, "/v", c.name, "/t", c.type, "/d", c.data});
        ASSERT_EQ(add.exitCode, 0) << add.err;
        // A completed add prints the Windows success message.
        EXPECT_EQ(add.out, "The operation completed successfully.\n");

        const auto stored = StoredValue(u"SOFTWARE\\WardlineTest", text::ToUtf16(c.name));
        ASSERT_TRUE(stored);
        // Numbers are stored little-endian: 0xDEADbeef becomes EF BE AD DE, and the QWORD
        // 0x100000002 is stored as DWORD 2 followed by DWORD 1. Query prints DWORD and QWORD
        // values in lowercase hex, so 42 shows as 0x2a, and binary data as uppercase pairs.
        EXPECT_EQ(stored->type, c.storedType);
        EXPECT_EQ(stored->data, c.bytes);

        // /V in capitals shows that switches ignore case. The output is the canonical key name,
        // then one indented line of name, type and data separated by four spaces.
        const CommandResult query = Wardline({"reg", "query", key, "/V", c.name});
        EXPECT_EQ(query.exitCode, 0) << query.err;
        EXPECT_EQ(query.out, "HKEY_LOCAL_MACHINE\\SOFTWARE\\WardlineTest\n    " +
                                 std::string(c.name) + "    " + reg::TypeName(c.storedType) +
                                 "    " + c.shown + "\n");

        // Deleting each value confirms its removal in the registry layer itself, not only in the
        // tool's output.
        const CommandResult del = Wardline({"reg", "delete", key, "/v", c.name, "/f"});
        EXPECT_EQ(del.exitCode, 0) << del.err;
        EXPECT_FALSE(StoredValue(u"SOFTWARE\\WardlineTest", text::ToUtf16(c.name)));
    }
}

TEST_F(WardlineToolTest, RegQueryOfAKeyListsItsValuesThenItsDirectSubkeys) {
    const std::string key = "HKLM\\SOFTWARE\\WardlineTest";
    // Values are added in the order second, first, unnamed. Adding alpha\deep also creates alpha
    // as an intermediate key.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"reg", "add", key, "/v", "second", "/d", "x"},
             {"reg", "add", key, "/v", "first", "/t", "REG_DWORD", "/d", "1"},
             {"reg", "add", key, "/v", "", "/d", "unnamed"},
             {"reg", "add", key + "\\Zeta", "/v", "z", "/d", "z"},
             {"reg", "add", key + "\\alpha\\deep", "/v", "d", "/d", "d"},
         })
        ASSERT_EQ(Wardline(args).exitCode, 0) << Joined(args);

    // The query uses lower case, yet the header shows the stored case. Values come in insertion
    // order and the unnamed value prints as (Default). After a blank line come only the direct
    // subkeys, ordered case-insensitively: alpha precedes Zeta and deep is not listed.
    const CommandResult query = Wardline({"reg", "query", "hklm\\software\\wardlinetest"});
    EXPECT_EQ(query.exitCode, 0) << query.err;
    EXPECT_EQ(query.out,
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\WardlineTest\n"
              "    second    REG_SZ    x\n"
              "    first    REG_DWORD    0x1\n"
              "    (Default)    REG_SZ    unnamed\n"
              "\n"
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\WardlineTest\\alpha\n"
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\WardlineTest\\Zeta\n");

    // A missing key fails at open and names the full key. A missing value in an existing key also
    // fails with error 2.
    const CommandResult missingKey = Wardline({"reg", "query", key + "\\Nothing"});
    EXPECT_EQ(missingKey.exitCode, 1);
    EXPECT_EQ(missingKey.out, "");
    EXPECT_EQ(missingKey.err, "wardline: cannot open " + key + "\\Nothing: " + kFileNotFound);
    const CommandResult missingValue = Wardline({"reg", "query", key, "/v", "nothing"});
    EXPECT_EQ(missingValue.exitCode, 1);
    EXPECT_EQ(missingValue.out, "");
    EXPECT_THAT(missingValue.err, HasSubstr(kFileNotFound));
}

TEST_F(WardlineToolTest, RegOverwritesAndDeletesOnlyWithForce) {
    const std::string key = "HKLM\\SOFTWARE\\WardlineTest";
    // Reads back the single value that this test changes.
    auto shown = [&] { return Wardline({"reg", "query", key, "/v", "v"}).out; };
    ASSERT_EQ(Wardline({"reg", "add", key, "/v", "v", "/d", "first"}).exitCode, 0);

    // Value names ignore case, so adding "V" collides with "v" and is refused without /f, leaving
    // the first data in place.
    const CommandResult refused = Wardline({"reg", "add", key, "/v", "V", "/d", "second"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("already exists"));
    EXPECT_THAT(refused.err, HasSubstr("/f"));
    EXPECT_THAT(shown(), HasSubstr("    v    REG_SZ    first\n"));

    // /F in capitals forces the overwrite, and the type may change from REG_SZ to REG_DWORD.
    const CommandResult forced =
        Wardline({"reg", "add", key, "/v", "v", "/t", "REG_DWORD", "/d", "7", "/F"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_THAT(shown(), HasSubstr("    v    REG_DWORD    0x7\n"));

    // A delete without /f is refused, and the value survives.
    const CommandResult unconfirmed = Wardline({"reg", "delete", key, "/v", "v"});
    EXPECT_EQ(unconfirmed.exitCode, 1);
    EXPECT_THAT(unconfirmed.err, HasSubstr("/f"));
    EXPECT_THAT(shown(), HasSubstr("    v    REG_DWORD    0x7\n"));

    EXPECT_EQ(Wardline({"reg", "delete", key, "/v", "v", "/f"}).exitCode, 0);
    // A second forced delete finds nothing and fails with error 2.
    const CommandResult again = Wardline({"reg", "delete", key, "/v", "v", "/f"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_THAT(again.err, HasSubstr(kFileNotFound));
}

// ---- services ----

// Services of the model whose image is the minimal test service.
class ServiceCommandTest : public WardlineToolTest {
protected:
    // Creates a demand-start, own-process service whose image is the minimal test service, and
    // records its name for TearDown. An ASSERT inside this void helper only returns from the
    // helper, not from the test.
    void Register(const std::u16string& name) {
        scm::Manager manager;
        scm::Service service;
        ASSERT_EQ(scm::Manager::Open(scm::SC_MANAGER_ALL_ACCESS, manager), ERROR_SUCCESS);
        ASSERT_EQ(
            scm::Service::Create(manager, name, name, scm::SERVICE_ALL_ACCESS,
                                 scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START,
                                 paths::ToWindows(BinDir() / "wardline_minimal_service"), service),
            ERROR_SUCCESS);
        registered_.push_back(name);
    }

    // The return codes of both opens are ignored. The callers use this only with names the test
    // registered.
    static scm::Service Opened(const std::u16string& name, DWORD access) {
        scm::Manager manager;
        scm::Service service;
        scm::Manager::Open(scm::SC_MANAGER_ALL_ACCESS, manager);
        scm::Service::Open(manager, name, access, service);
        return service;
    }

    // Reads the state and process id through the service layer, independent of the tool's output.
    static scm::ServiceStatus StatusOf(const std::u16string& name) {
        scm::ServiceStatus status;
        Opened(name, scm::SERVICE_QUERY_STATUS).QueryStatus(status);
        return status;
    }

    // Reads the configured start type directly, to check what config stored.
    static DWORD StartTypeOf(const std::u16string& name) {
        scm::ServiceConfig config;
        Opened(name, scm::SERVICE_QUERY_CONFIG).QueryConfig(config);
        return config.startType;
    }

    // What the minimal service recorded when it was told to stop; none before that.
    static std::optional<DWORD> SawWatchStopEvent(const std::u16string& name) {
        // The value lives under a key named after the service. It must be exactly four bytes long
        // to be read as a DWORD.
        const auto value = StoredValue(u"SOFTWARE\\WardlineToolTest\\" + name, u"StopSawEvent");
        if (!value || value->data.size() != sizeof(DWORD)) return std::nullopt;
        DWORD seen = 0;
        // memcpy copies the bytes into the DWORD instead of reading the byte vector through a
        // DWORD pointer.
        std::memcpy(&seen, value->data.data(), sizeof seen);
        return seen;
    }

    // A failed test must leave no service process behind.
    void TearDown() override {
        // Stopped services and those without a process id are skipped. Any other service process
        // is terminated, so a failed assertion leaves nothing running.
        for (const auto& name : registered_) {
            const scm::ServiceStatus status = StatusOf(name);
            if (status.currentState == scm::SERVICE_STOPPED || status.processId == 0) continue;
            WinError error = ERROR_SUCCESS;
            if (auto process = process::ProcessHandle::Open(status.processId, error))
                process->Terminate();
        }
    }

    std::vector<std::u16string> registered_;
};

TEST_F(ServiceCommandTest, ConfigSetsTheStartTypeInScSyntax) {
    Register(u"toolprobe");
    struct Case {
        std::vector<std::string> settings;
        DWORD startType;
        const char* name;
    };
    // start= takes its value as the next argument or joined to it. Key and value both ignore case,
    // so "START=" followed by "Demand" sets demand start.
    const Case cases[] = {
        {{"start=", "disabled"}, scm::SERVICE_DISABLED, "DISABLED"},
        {{"start=auto"}, scm::SERVICE_AUTO_START, "AUTO_START"},
        {{"START=", "Demand"}, scm::SERVICE_DEMAND_START, "DEMAND_START"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"service", "config", "toolprobe"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        SCOPED_TRACE(Joined(args));
        const CommandResult config = Wardline(args);
        EXPECT_EQ(config.exitCode, 0) << config.err;
        EXPECT_EQ(config.out, "toolprobe: start type " + std::string(c.name) + "\n");
        EXPECT_EQ(StartTypeOf(u"toolprobe"), c.startType);
        // Status prints the numeric start type, three spaces, then the name.
        EXPECT_THAT(Wardline({"service", "status", "toolprobe"}).out,
                    HasSubstr("START_TYPE         : " + std::to_string(c.startType) + "   " +
                              c.name + "\n"));
    }
}

TEST_F(ServiceCommandTest, FailingServiceCallsPrintTheWindowsErrorAndExitOne) {
    Register(u"toolprobe");
    Register(u"guarded");
    // Opened with WRITE_DAC only, which is enough to replace its security descriptor.
    scm::Service guarded = Opened(u"guarded", security::WRITE_DAC);
    // The deny entry for change-config comes before the full allow, so opening the service to
    // change it fails with access denied. Other access, such as the status query in the last
    // check, still works.
    ASSERT_EQ(guarded.SetSecurity({{security::AceType::Deny, scm::SERVICE_CHANGE_CONFIG,
                                    security::WinBuiltinAdministratorsSid},
                                   {security::AceType::Allow, scm::SERVICE_ALL_ACCESS,
                                    security::WinBuiltinAdministratorsSid}}),
              ERROR_SUCCESS);
    // Disabling toolprobe beforehand is what makes its start fail with 1058.
    ASSERT_EQ(Wardline({"service", "config", "toolprobe", "start=", "disabled"}).exitCode, 0);

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each case exits 1 with only the Windows error on stderr. "guarded" was never started, so
    // stopping it gives 1062. The main service is not registered in this test, so starting it
    // gives the install hint instead of a raw error.
    const Case cases[] = {
        {{"service", "config", "nosuch", "start=", "auto"},
         "wardline: cannot open the service \"nosuch\" to change it: error 1060: The specified "
         "service does not exist as an installed service.\n"},
        {{"service", "status", "nosuch"},
         "wardline: cannot open the service \"nosuch\": error 1060: The specified service does "
         "not exist as an installed service.\n"},
        {{"service", "start", "toolprobe"},
         "wardline: cannot start \"toolprobe\": error 1058: The service cannot be started, either "
         "because it is disabled or because it has no enabled devices associated with it.\n"},
        {{"service", "config", "guarded", "start=", "disabled"},
         "wardline: cannot open the service \"guarded\" to change it: error 5: Access is "
         "denied.\n"},
        {{"service", "stop", "guarded"},
         "wardline: cannot stop \"guarded\": error 1062: The service has not been started.\n"},
        {{"service", "start", "Wardline Varod"},
         "wardline: the service \"Wardline Varod\" is not installed: run 'wardline machine "
         "install' first\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const CommandResult result = Wardline(c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
    // The failed calls changed nothing: toolprobe is still stopped and guarded still starts on
    // demand.
    EXPECT_EQ(StatusOf(u"toolprobe").currentState, scm::SERVICE_STOPPED);
    EXPECT_EQ(StartTypeOf(u"guarded"), scm::SERVICE_DEMAND_START);
}

TEST_F(ServiceCommandTest, StartWaitsUntilRunningAndStopUntilStopped) {
    Register(u"fenwatch");
    const CommandResult start = Wardline({"service", "start", "fenwatch"});
    ASSERT_EQ(start.exitCode, 0) << start.err;
    std::smatch match;
    // The start output must be exactly the name, RUNNING and a numeric pid. The captured pid is
    // then compared with the service layer's process id.
    ASSERT_TRUE(
        std::regex_match(start.out, match, std::regex("fenwatch: RUNNING \\(pid (\\d+)\\)\n")))
        << start.out;
    const std::string pid = match[1];
    const scm::ServiceStatus running = StatusOf(u"fenwatch");
    EXPECT_EQ(running.currentState, scm::SERVICE_RUNNING);
    EXPECT_EQ(std::to_string(running.processId), pid);

    // The name matches in upper case, and the canonical name is printed.
    const CommandResult status = Wardline({"service", "status", "FENWATCH"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(status.out,
              "SERVICE_NAME: fenwatch\n"
              "        STATE              : 4  RUNNING\n"
              "        PID                : " +
                  pid +
                  "\n"
                  "        START_TYPE         : 3   DEMAND_START\n");

    // A second start must fail with 1056 rather than succeed silently.
    const CommandResult twice = Wardline({"service", "start", "fenwatch"});
    EXPECT_EQ(twice.exitCode, 1);
    EXPECT_THAT(twice.err, HasSubstr("error 1056: An instance of the service is already running."));

    // Alone, the guard has no partner to restart it: no notice.
    const CommandResult stop = Wardline({"service", "stop", "fenwatch"});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_EQ(stop.out, "fenwatch: STOPPED\n");
    EXPECT_EQ(stop.err, "");
    EXPECT_EQ(StatusOf(u"fenwatch").currentState, scm::SERVICE_STOPPED);
    // The recorded value must exist and equal 0. An absent record gives an empty optional, which
    // would fail this comparison.
    EXPECT_EQ(SawWatchStopEvent(u"fenwatch"), 0u);
}

TEST_F(ServiceCommandTest, StoppingOneOfThePairWarnsThatTheOtherStartsItAgain) {
    Register(u"Wardline Varod");
    Register(u"fenwatch");
    struct Case {
        const char* stopFirst;  // as a user might type it
        const char* stopped;
        const char* other;
    };
    // Each case stops a different one of the pair first. The second case types the name in lower
    // case to show that the match ignores case.
    const Case cases[] = {
        {"fenwatch", "fenwatch", "Wardline Varod"},
        {"wardline varod", "Wardline Varod", "fenwatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopFirst);
        // Both services are restarted at the top of each case, because the previous case leaves
        // both stopped.
        ASSERT_EQ(Wardline({"service", "start", "Wardline Varod"}).exitCode, 0);
        ASSERT_EQ(Wardline({"service", "start", "fenwatch"}).exitCode, 0);

        const CommandResult first = Wardline({"service", "stop", c.stopFirst});
        EXPECT_EQ(first.exitCode, 0) << first.err;
        EXPECT_EQ(first.out, std::string(c.stopped) + ": STOPPED\n");
        // The warning must name the partner that is still running and say it will start the
        // stopped one again.
        EXPECT_THAT(first.err,
                    HasSubstr("\"" + std::string(c.other) + "\" is running and will start \"" +
                              c.stopped + "\" again"));
        EXPECT_THAT(first.err, HasSubstr("'wardline service stop --all' stops both"));
        // A single stop must leave the main service's watch over the guard alone.
        EXPECT_EQ(SawWatchStopEvent(text::ToUtf16(c.stopped)), 0u);

        // Once the partner is stopped as well, the stop prints no warning.
        const CommandResult second = Wardline({"service", "stop", c.other});
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_EQ(second.err, "") << "the partner is stopped already";
    }
}

TEST_F(ServiceCommandTest, StopAllEndsTheWatchThenStopsTheGuardBeforeTheService) {
    Register(u"Wardline Varod");
    Register(u"fenwatch");
    ASSERT_EQ(Wardline({"service", "start", "Wardline Varod"}).exitCode, 0);
    ASSERT_EQ(Wardline({"service", "start", "fenwatch"}).exitCode, 0);

    // The expected output lists the guard first, then the main service, then the driver, which is
    // reported as not installed.
    const CommandResult all = Wardline({"service", "stop", "--all"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    // The filter driver was not registered in this model.
    EXPECT_EQ(all.out, "fenwatch: STOPPED\nWardline Varod: STOPPED\nKavFlt: not installed\n");
    EXPECT_EQ(all.err, "");
    for (const std::u16string name : {u"Wardline Varod", u"fenwatch"}) {
        SCOPED_TRACE(text::ToUtf8(name));
        EXPECT_EQ(StatusOf(name).currentState, scm::SERVICE_STOPPED);
        // Each service must have recorded 1 by the time it was stopped.
        EXPECT_EQ(SawWatchStopEvent(name), 1u) << "stopped before the watch stop event was set";
    }

    // With nothing running there is nothing to stop, and that is no failure.
    const CommandResult again = Wardline({"service", "stop", "--all"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "fenwatch: STOPPED\nWardline Varod: STOPPED\nKavFlt: not installed\n");
}

// ---- machine install ----

// A copy of the tool in a folder of its own with stand-in deliverables beside it, as a build
// folder holds them. The executables are real programs, so that one can run while the
// installation replaces it.
class MachineInstallTest : public WardlineToolTest {
protected:
    // The stage sits next to the model root. It holds a copy of the tool, copies of sleep under
    // the two executable names, and small files under the two library names.
    void SetUp() override {
        stage_ = machine_.root().parent_path() / "build-bin";
        stdfs::create_directories(stage_);
        // Install copies the deliverables found beside the tool binary, so the tool is run from
        // the stage.
        stdfs::copy_file(BinDir() / "wardline", stage_ / "wardline");
        stdfs::copy_file("/bin/sleep", stage_ / "QORService.exe");
        stdfs::copy_file("/bin/sleep", stage_ / "fenwatch.exe");
        WriteFile(stage_ / "QORService.dll", "dll", stdfs::perms(0644));
        WriteFile(stage_ / "QORNamedPipesClient.dll", "pipes", stdfs::perms(0644));
    }

    // Kills and reaps every process that Start spawned, so no sleep outlives the test or is left
    // as a zombie.
    void TearDown() override {
        for (const pid_t pid : started_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Runs the staged copy of the tool, so the install reads the staged files.
    CommandResult Install() {
        return RunCommand((stage_ / "wardline").string(), {"machine", "install"});
    }

    // Installed("") gives the install folder itself, which the first test lists.
    stdfs::path Installed(const char* file) const {
        return machine_.driveC() / "Program Files" / "Kestrova" / "QOR" / file;
    }

    // Spawns the program with one argument and the current environment. If posix_spawn fails it
    // returns -1 without recording anything; otherwise the pid is kept for TearDown.
    pid_t Start(const stdfs::path& program, const char* arg) {
        const std::string path = program.string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(arg), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
        started_.push_back(pid);
        return pid;
    }

    // If the service cannot be opened, the config is returned as default-constructed. The tests
    // read an empty binary path as "not registered".
    static scm::ServiceConfig ConfigOf(const std::u16string& name) {
        scm::Manager manager;
        scm::Service service;
        scm::ServiceConfig config;
        scm::Manager::Open(scm::SC_MANAGER_ALL_ACCESS, manager);
        if (scm::Service::Open(manager, name,
                               scm::SERVICE_QUERY_CONFIG | scm::SERVICE_CHANGE_CONFIG,
                               service) == ERROR_SUCCESS)
            service.QueryConfig(config);
        return config;
    }

    stdfs::path stage_;
    std::vector<pid_t> started_;
};

TEST_F(MachineInstallTest, CopiesTheDeliverablesBesideTheToolAndRegistersBothServices) {
    // An extra data file is staged so the test can check that it is copied too.
    WriteFile(stage_ / "hwnames.s3db", "names", stdfs::perms(0644));
    const CommandResult install = Install();
    ASSERT_EQ(install.exitCode, 0) << install.err;
    EXPECT_THAT(install.out, HasSubstr("C:\\Program Files\\Kestrova\\QOR\\fenwatch.exe"));

    // Each installed file must match its staged copy in both bytes and permissions.
    for (const char* file : {"QORService.exe", "fenwatch.exe", "QORService.dll",
                             "QORNamedPipesClient.dll", "hwnames.s3db"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(ReadFile(Installed(file)), ReadFile(stage_ / file));
        EXPECT_EQ(stdfs::status(Installed(file)).permissions(),
                  stdfs::status(stage_ / file).permissions());
    }
    EXPECT_TRUE(Executable(Installed("fenwatch.exe")));
    // Only what the build holds, and no temporary copies left over.
    std::vector<std::string> names;
    // The folder must hold exactly the five staged files, so no temporary copy from the install
    // may remain.
    for (const auto& entry : stdfs::directory_iterator(Installed("")))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"QORNamedPipesClient.dll", "QORService.dll",
                                               "QORService.exe", "fenwatch.exe", "hwnames.s3db"}));

    struct Expected {
        std::u16string name;
        std::u16string image;
    };
    // Both services must point at their installed executables, start automatically, run in their
    // own process and use the service name as the display name.
    const Expected services[] = {
        {u"Wardline Varod", u"C:\\Program Files\\Kestrova\\QOR\\QORService.exe"},
        {u"fenwatch", u"C:\\Program Files\\Kestrova\\QOR\\fenwatch.exe"},
    };
    for (const Expected& expected : services) {
        SCOPED_TRACE(text::ToUtf8(expected.name));
        const scm::ServiceConfig config = ConfigOf(expected.name);
        EXPECT_EQ(config.binaryPathName, expected.image);
        EXPECT_EQ(config.displayName, expected.name);
        EXPECT_EQ(config.startType, scm::SERVICE_AUTO_START);
        EXPECT_EQ(config.serviceType, scm::SERVICE_WIN32_OWN_PROCESS);
    }
    // The install also creates its key under SOFTWARE.
    reg::Key key;
    EXPECT_EQ(reg::Key::Open(reg::Hive::LocalMachine, u"SOFTWARE\\Kestrova\\QOR", key),
              ERROR_SUCCESS);
}

// The driver's service exists only where the build delivers the driver, and is started on
// demand, not with the workstation.
TEST_F(MachineInstallTest, RegistersTheDriverServiceOnlyWithItsImage) {
    // The first install runs without the driver image, so no driver service is registered, which
    // shows as an empty path.
    ASSERT_EQ(Install().exitCode, 0);
    EXPECT_TRUE(ConfigOf(u"KavFlt").binaryPathName.empty());

    // Once the image is staged, a second install registers it as a demand-start file-system
    // driver.
    stdfs::copy_file("/bin/sleep", stage_ / "kavflt");
    const CommandResult install = Install();
    ASSERT_EQ(install.exitCode, 0) << install.err;
    EXPECT_THAT(install.out, HasSubstr("registered the service \"KavFlt\": C:\\Program "
                                       "Files\\Kestrova\\QOR\\kavflt, demand start"));
    EXPECT_TRUE(Executable(Installed("kavflt")));
    const scm::ServiceConfig driver = ConfigOf(u"KavFlt");
    EXPECT_EQ(driver.binaryPathName, u"C:\\Program Files\\Kestrova\\QOR\\kavflt");
    EXPECT_EQ(driver.startType, scm::SERVICE_DEMAND_START);
    EXPECT_EQ(driver.serviceType, scm::SERVICE_FILE_SYSTEM_DRIVER);
}

// With one executable missing, the install fails before copying any file or registering any
// service.
TEST_F(MachineInstallTest, AMissingDeliverableInstallsNothing) {
    stdfs::remove(stage_ / "fenwatch.exe");
    const CommandResult install = Install();
    EXPECT_EQ(install.exitCode, 1);
    EXPECT_THAT(install.err, HasSubstr("fenwatch.exe"));
    EXPECT_THAT(install.err, HasSubstr(kFileNotFound));
    EXPECT_FALSE(stdfs::exists(Installed("QORService.exe")));
    EXPECT_TRUE(ConfigOf(u"Wardline Varod").binaryPathName.empty());
}

TEST_F(MachineInstallTest, ReinstallReplacesARunningProgramAndRepairsTheServices) {
    ASSERT_EQ(Install().exitCode, 0);
    // A running copy of the installed guard, sleeping for 60 seconds, means the reinstall has to
    // replace a file that is in use.
    ASSERT_GT(Start(Installed("fenwatch.exe"), "60"), 0);
    {
        scm::Manager manager;
        scm::Service guard;
        scm::Manager::Open(scm::SC_MANAGER_ALL_ACCESS, manager);
        ASSERT_EQ(scm::Service::Open(manager, u"fenwatch", scm::SERVICE_CHANGE_CONFIG, guard),
                  ERROR_SUCCESS);
        // Breaks the guard's registration by disabling it and pointing it at another path, so the
        // reinstall has something to repair.
        ASSERT_EQ(guard.ChangeConfig(scm::SERVICE_NO_CHANGE, scm::SERVICE_DISABLED,
                                     scm::SERVICE_NO_CHANGE, u"C:\\old\\fenwatch.exe"),
                  ERROR_SUCCESS);
    }
    stdfs::remove(stage_ / "fenwatch.exe");
    // The staged guard now has different content, which lets the test tell that the new copy
    // arrived.
    stdfs::copy_file("/bin/true", stage_ / "fenwatch.exe");

    const CommandResult again = Install();
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // The reinstall must report updating the existing service, not registering a new one.
    EXPECT_THAT(again.out, HasSubstr("updated the service \"fenwatch\""));
    EXPECT_EQ(ReadFile(Installed("fenwatch.exe")), ReadFile("/bin/true"));
    EXPECT_TRUE(Executable(Installed("fenwatch.exe")));
    const scm::ServiceConfig guard = ConfigOf(u"fenwatch");
    EXPECT_EQ(guard.binaryPathName, u"C:\\Program Files\\Kestrova\\QOR\\fenwatch.exe");
    EXPECT_EQ(guard.startType, scm::SERVICE_AUTO_START);
}

}  // namespace
