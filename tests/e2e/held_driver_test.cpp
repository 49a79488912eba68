// `wardline driver` while the product runs: the service is the filter driver's one client, so
// every verb is refused with that reason and the way out, and none of them reaches the driver.
#include <sstream>

#include <gmock/gmock.h>

#include "device_control_fixture.h"

namespace devicecontrol {
namespace {

using ::testing::Contains;

constexpr char kHeld[] =
    "wardline: cannot open \\\\.\\KavFlt (NTSTATUS 0xC0000038): the service \"Wardline Varod\" "
    "holds the filter driver, which takes one client at a time. While the service runs, use the "
    "console verbs (devices, rights, log, console); to drive the filter driver yourself, stop "
    "the product with 'wardline service stop --all' (which stops the driver too), then start "
    "the driver alone with 'wardline service start KavFlt'\n";

// The verbs `wardline driver --help` lists.
std::vector<std::string> ListedVerbs() {
    const CommandResult help = Wardline({"driver", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    std::vector<std::string> verbs;
    std::istringstream lines(help.out.substr(help.out.find("Subcommands:")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.rfind("  ", 0) == 0)
        verbs.push_back(line.substr(2, line.find(' ', 2) - 2));
    return verbs;
}

TEST_F(DeviceControlTest, EveryDriverVerbSaysTheServiceHoldsTheDriver) {
    const Stick stick = PlugStick('E');
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    // Without a row of its own the stick is denied.
    ASSERT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(stick, 0)); }, kDecisionBound))
        << ReadLog();
    ASSERT_FALSE(Readable(stick));

    const std::vector<std::vector<std::string>> verbs = {
        {"version"},
        {"set-volume-action", "E:", "allow"},
        {"default-action", "allow"},
        {"trusted-process", "add", "1"},
        {"trusted-process", "remove", "1"},
        {"white-list", "/etc/hostname"},
        {"white-list"},
        {"stop-tracing", "E:"},
        {"trace"},
        {"trace", "--json"},
        {"session"},
    };
    std::vector<std::string> covered;
    for (const auto& verb : verbs) covered.push_back(verb.front());
    for (const std::string& listed : ListedVerbs()) EXPECT_THAT(covered, Contains(listed));

    for (auto args : verbs) {
        SCOPED_TRACE(args.front() + " " + args.back());
        args.insert(args.begin(), "driver");
        const CommandResult result = Wardline(args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, kHeld);
        EXPECT_EQ(result.out, "");
    }
    // Nothing reached the driver: the stick is still denied on the service's word.
    EXPECT_FALSE(Readable(stick));

    // The way out the message names.
    StopProduct();
    const CommandResult start = Wardline({"service", "start", "KavFlt"});
    ASSERT_EQ(start.exitCode, 0) << start.err;
    const CommandResult version = Wardline({"driver", "version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, "1.1\n");
}

}  // namespace
}  // namespace devicecontrol
