// Attach before use: while the driver runs, a stick that arrives is reachable through its drive
// letter only once the driver has decided on it, never through its plain folder before.
#include <gmock/gmock.h>

#include "daemon_fixture.h"

namespace daemon_test {
namespace {

TEST_F(DaemonTest, ArrivingStickIsNeverReachableThroughItsPlainFolder) {
    LetterWatch watch(drive());
    for (int plug = 0; plug < 8; ++plug) {
        SCOPED_TRACE(plug);
        const std::string stick = PlugStick({{"a.txt", "hello\n"}});
        ASSERT_TRUE(WaitFiltered()) << LogText();
        const CommandResult unplug = Wardline({"machine", "unplug", stick});
        ASSERT_EQ(unplug.exitCode, 0) << unplug.err;
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::error_code ec;
                return fs::symlink_status(drive(), ec).type() == fs::file_type::not_found;
            },
            10s))
            << LogText();
    }
    const std::set<std::string> seen = watch.Stop();
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(::testing::StartsWith("../media/"))));
    EXPECT_THAT(seen, ::testing::Contains(::testing::StartsWith("../kavflt/volumes/")));
}

}  // namespace
}  // namespace daemon_test
