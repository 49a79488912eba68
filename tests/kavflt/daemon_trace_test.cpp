// The records a traced drive leaves for the connected client when coreutils work on it: one per
// operation, named by the drive letter and the path, for the user the program acts for.
#include <gmock/gmock.h>

#include "daemon_fixture.h"
#include "platform/session.h"
#include "platform/text.h"

namespace daemon_test {
namespace {

std::string ComputerName() {
    char16_t name[64];
    plat::DWORD capacity = 64;
    EXPECT_EQ(plat::session::GetComputerNameNetBios(name, capacity), plat::ERROR_SUCCESS);
    return plat::text::ToUtf8(std::u16string(name, capacity));
}

TEST_F(ConnectedDaemonTest, EachFileOperationLeavesItsRecord) {
    SetAction(4);  // allow, traced
    const fs::path source = root().parent_path() / "source.txt";
    std::ofstream(source) << "twelve bytes";
    struct Step {
        std::string command;
        std::string flags;
        std::string name;  // of the record it leaves
    };
    const Step steps[] = {
        {"cp " + source.string() + " " + Drive("new.txt"), "0x02", "E:\\new.txt"},
        {"cat " + Drive("a.txt"), "0x01", "E:\\a.txt"},
        {"mkdir " + Drive("dir") + " && echo x > " + Drive("dir/x.txt"), "0x02", "E:\\dir\\x.txt"},
        {"mv " + Drive("new.txt") + " " + Drive("moved.txt"), "0x04", "E:\\new.txt"},
        {"rm " + Drive("moved.txt"), "0x08", "E:\\moved.txt"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        const CommandResult result = Shell(step.command);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(session_->WaitForRecord(step.flags, step.name));
    }
    // One record per operation: the copy made exactly one, with the size it wrote.
    const std::vector<TraceLine> written = session_->RecordsNamed("E:\\new.txt");
    ASSERT_EQ(written.size(), 2u);  // written, then renamed
    EXPECT_EQ(written[0].flags, "0x02");
    EXPECT_EQ(written[0].size, "12");
    EXPECT_EQ(written[1].flags, "0x04");
    EXPECT_EQ(session_->RecordsNamed("E:\\a.txt").size(), 1u);
    EXPECT_EQ(session_->RecordsNamed("E:\\moved.txt").size(), 1u);
    // Programs started from a shell act for the console's user.
    const std::string computer = ComputerName();
    for (const TraceLine& record : session_->records()) {
        SCOPED_TRACE(record.name);
        EXPECT_EQ(record.user, computer + "\\operator");
        EXPECT_EQ(record.server, computer);
    }
}

TEST_F(ConnectedDaemonTest, StoppedTracingKeepsTheAccessMode) {
    SetAction(1 | 4);
    ASSERT_EQ(Shell("cat " + Drive("a.txt")).exitCode, 0);
    ASSERT_TRUE(session_->WaitForRecord("0x01", "E:\\a.txt"));
    ASSERT_EQ(session_->Run("stop-tracing E:").outcome, "ok");
    EXPECT_NE(Shell("echo x > " + Drive("b.txt")).exitCode, 0);
    // A later traced volume's record shows the reads in between were not recorded.
    ASSERT_EQ(Shell("cat " + Drive("a.txt")).exitCode, 0);
    SetAction(4);
    ASSERT_EQ(Shell("echo y > " + Drive("c.txt")).exitCode, 0);
    ASSERT_TRUE(session_->WaitForRecord("0x02", "E:\\c.txt"));
    EXPECT_EQ(session_->RecordsNamed("E:\\a.txt").size(), 1u);
}

}  // namespace
}  // namespace daemon_test
