// What the tool refuses of its input: sizes beyond their type or the medium, content larger
// than the medium, values on a hive root. Each refusal names the cause and changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/temp_machine.h"

using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// One machine per test, so the plugs in the bounds test do not meet the refusals.
class InputRefusalsTest : public ::testing::Test {
protected:
    // What a refused command could have touched: the device tree with its letters, the media
    // folders and the values of the machine hive's root.
    std::string ModelState() const {
        // Only stdout is kept and exit codes go unchecked; a command that failed here would show
        // as missing text.
        std::string state = Wardline({"machine", "devices"}).out;
        for (const auto& entry : fs::directory_iterator(machine_.root() / "media"))
            state += "media " + entry.path().filename().string() + "\n";
        // Lists the values on the root of HKLM, so a refused `reg add` that wrote anyway would
        // change the state.
        state += Wardline({"reg", "query", "HKLM"}).out;
        return state;
    }

    // Writes data.bin of the given size, filled with 'x', into a folder beside the machine root. A
    // second call replaces the same file.
    fs::path Content(std::size_t bytes) const {
        const fs::path folder = machine_.root().parent_path() / "content";
        fs::create_directories(folder);
        std::ofstream(folder / "data.bin", std::ios::binary) << std::string(bytes, 'x');
        return folder;
    }

    TempMachine machine_;
};

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* says;
};

TEST_F(InputRefusalsTest, EachRefusalNamesItsCauseAndChangesNothing) {
    // 200 * 1024 = 204800 bytes, the count the "content larger" message quotes.
    const std::string content = Content(200 * 1024).string();
    const Refusal cases[] = {
        {"a size beyond 64 bits",
         {"machine", "plug", "usb-stick", "--size", "100000000000000000000"},
         "wardline: --size 100000000000000000000 is too large: a medium holds at most "
         "9223372036854775807 bytes\n"},
        {"a size one past the largest",
         {"machine", "plug", "usb-stick", "--size", "9223372036854775808"},
         "is too large"},
        {"a negative size",
         {"machine", "plug", "usb-stick", "--size=-5"},
         "wardline: --size must be a positive whole number of bytes, not \"-5\"\n"},
        {"no size at all", {"machine", "plug", "usb-stick", "--size", "0"}, "not \"0\""},
        {"a size with a unit", {"machine", "plug", "usb-stick", "--size", "16G"}, "not \"16G\""},
        {"a size in exponent form",
         {"machine", "plug", "usb-stick", "--size", "1e9"},
         "not \"1e9\""},
        {"content larger than the medium",
         {"machine", "plug", "usb-stick", "--size", "1000", "--content", content},
         "wardline: volume 1 of usb-stick holds 1000 bytes, but --content has 204800 bytes; give a "
         "larger --size or less content\n"},
        {"a value on HKLM itself",
         {"reg", "add", "HKLM", "/v", "x", "/d", "1", "/f"},
         "wardline: cannot write value \"x\" in HKLM: error 5: Access is denied.\n"},
        {"a value on the root written out, with a trailing backslash",
         {"reg", "add", "HKEY_LOCAL_MACHINE\\", "/v", "x", "/d", "1", "/f"},
         "error 5: Access is denied."},
    };
    const std::string before = ModelState();
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult refused = Wardline(c.args);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_THAT(refused.err, HasSubstr(c.says));
        EXPECT_EQ(ModelState(), before);
    }
}

// The bounds themselves are taken: the largest 64-bit size, and content that fills the medium.
TEST_F(InputRefusalsTest, TheBoundsThemselvesAreTaken) {
    // Both sit exactly on a bound: the largest signed 64-bit size, and 204800 bytes of content on
    // a 204800-byte medium.
    const std::vector<std::vector<std::string>> accepted = {
        {"machine", "plug", "usb-stick", "--size", "9223372036854775807"},
        {"machine", "plug", "usb-stick", "--size", "204800", "--content", Content(204800).string()},
    };
    for (const auto& args : accepted) {
        // args[4] is the --size value, which tells the two cases apart in the trace.
        SCOPED_TRACE(args[4]);
        const CommandResult plugged = Wardline(args);
        EXPECT_EQ(plugged.exitCode, 0) << plugged.err;
        EXPECT_EQ(
            Wardline({"machine", "unplug", "--wipe", plugged.out.substr(0, plugged.out.find('\n'))})
                .exitCode,
            0);
    }
}

}  // namespace
