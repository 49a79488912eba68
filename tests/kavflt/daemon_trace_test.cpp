// The records a traced drive leaves for the connected client when coreutils work on it: one per
// operation, named by the drive letter and the path, for the user the program acts for.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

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
        {"cp " + source.string() + " " + Drive("new.txt"), "written", "E:\\new.txt"},
        {"cat " + Drive("a.txt"), "read", "E:\\a.txt"},
        {"mkdir " + Drive("dir") + " && echo x > " + Drive("dir/x.txt"), "written",
         "E:\\dir\\x.txt"},
        {"mv " + Drive("new.txt") + " " + Drive("moved.txt"), "renamed", "E:\\new.txt"},
        {"rm " + Drive("moved.txt"), "deleted", "E:\\moved.txt"},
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
    EXPECT_EQ(written[0].flags, "written");
    EXPECT_EQ(written[0].size, "12");
    EXPECT_EQ(written[1].flags, "renamed");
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
    ASSERT_TRUE(session_->WaitForRecord("read", "E:\\a.txt"));
    ASSERT_EQ(session_->Run("stop-tracing E:").outcome, "ok");
    EXPECT_NE(Shell("echo x > " + Drive("b.txt")).exitCode, 0);
    // A later traced volume's record shows the reads in between were not recorded.
    ASSERT_EQ(Shell("cat " + Drive("a.txt")).exitCode, 0);
    SetAction(4);
    ASSERT_EQ(Shell("echo y > " + Drive("c.txt")).exitCode, 0);
    ASSERT_TRUE(session_->WaitForRecord("written", "E:\\c.txt"));
    EXPECT_EQ(session_->RecordsNamed("E:\\a.txt").size(), 1u);
}

// The trace as JSON: each record's operations in words beside their number, its texts as the
// driver wrote them, one object per line.
TEST_F(ConnectedDaemonTest, TraceAsJsonNamesTheOperationsAndKeepsTheirNumber) {
    SetAction(4);  // allow, traced
    // One open that reads and then writes leaves one record with both flags.
    const CommandResult both =
        Shell("exec 3<>" + Drive("a.txt") + " && read -r line <&3 && echo more >&3");
    ASSERT_EQ(both.exitCode, 0) << both.err;
    ASSERT_EQ(Shell("rm " + Drive("a.txt")).exitCode, 0);

    std::vector<nlohmann::json> records;
    const bool taken = WaitUntil(
        [&] {
            const DriverSession::Answer answer = session_->Run("trace --json");
            EXPECT_EQ(answer.outcome, "ok");
            for (const std::string& line : answer.lines)
                records.push_back(nlohmann::json::parse(line, nullptr, false));
            return records.size() >= 2;
        },
        5s);
    ASSERT_TRUE(taken) << LogText();
    ASSERT_EQ(records.size(), 2u);
    const std::string computer = ComputerName();
    const struct {
        std::string operations;
        unsigned flags;
        std::uint64_t size;
    } expected[] = {
        {"read+written", 0x03, 11},  // "hello\n" and "more\n"
        {"deleted", 0x08, 11},
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        const nlohmann::json& record = records[i];
        SCOPED_TRACE(record.dump());
        ASSERT_TRUE(record.is_object());
        EXPECT_EQ(record["OPERATIONS"], expected[i].operations);
        EXPECT_EQ(record["OPERATION FLAGS"], expected[i].flags);
        EXPECT_EQ(record["SIZE"], expected[i].size);
        EXPECT_EQ(record["FILE"], "E:\\a.txt");
        EXPECT_EQ(record["USER"], computer + "\\operator");
        EXPECT_EQ(record["SERVER"], computer);
        EXPECT_TRUE(record["SEQ"].is_number_unsigned());
        EXPECT_THAT(
            record["TIME"].get<std::string>(),
            ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
        EXPECT_TRUE(record["DEVICE"].is_string());
    }
    EXPECT_LT(records[0]["SEQ"].get<std::uint32_t>(), records[1]["SEQ"].get<std::uint32_t>());
}

}  // namespace
}  // namespace daemon_test
