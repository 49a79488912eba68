// What the driver enforces on a real drive while its client is connected, seen by coreutils:
// read-only and denied volumes, the exclusive control device, trusted processes and the file
// white list.
#include <gmock/gmock.h>

#include "daemon_fixture.h"

namespace daemon_test {
namespace {

using ::testing::HasSubstr;

std::string ReadText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ConnectedDaemonTest, ReadOnlyVolumeRefusesEveryWayOfWriting) {
    SetAction(1);
    const std::string e = drive().string();
    const char* const writes[] = {
        "cp /etc/hostname {E}/new.txt",
        // Appending alone is writing too: no data may leave through a read-only drive.
        "echo x >> {E}/a.txt",
        "echo x > {E}/a.txt",
        "touch {E}/a.txt",
        "mkdir {E}/dir",
        "mv {E}/a.txt {E}/b.txt",
        "rm {E}/a.txt",
    };
    for (std::string command : writes) {
        for (size_t at; (at = command.find("{E}")) != std::string::npos;) command.replace(at, 3, e);
        SCOPED_TRACE(command);
        const CommandResult result = Shell(command);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_THAT(result.err, HasSubstr("Permission denied"));
    }
    const CommandResult read = Shell("cat " + Drive("a.txt") + " && ls " + e);
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, "hello\na.txt\n");
    EXPECT_EQ(ReadText(StickFolder() / "a.txt"), "hello\n");
    EXPECT_FALSE(fs::exists(StickFolder() / "new.txt"));
    EXPECT_FALSE(fs::exists(StickFolder() / "dir"));
}

TEST_F(ConnectedDaemonTest, DeniedVolumeOpensAgainOnceTheClientCloses) {
    SetAction(3);
    for (const std::string& command : {"ls " + drive().string(), "cat " + Drive("a.txt")}) {
        SCOPED_TRACE(command);
        const CommandResult result = Shell(command);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_THAT(result.err, HasSubstr("Permission denied"));
    }
    EXPECT_EQ(session_->Close(), 0);
    // Disconnected, the driver passes everything through; the action waits for the next client.
    // The driver learns of the close just after the client has gone.
    EXPECT_TRUE(WaitUntil([&] { return Shell("ls " + drive().string()).exitCode == 0; }, 5s));
    const CommandResult open = Shell("ls " + drive().string() + " && echo new > " + Drive("c.txt") +
                                     " && cat " + Drive("a.txt"));
    EXPECT_EQ(open.exitCode, 0) << open.err;
    EXPECT_EQ(open.out, "a.txt\nhello\n");
    EXPECT_EQ(ReadText(StickFolder() / "c.txt"), "new\n");
}

// A stick that arrives while the client is connected gets the default action at once.
TEST_F(DaemonTest, ArrivingStickTakesTheDefaultActionUntilItsOwnIsSet) {
    DriverSession session(log());
    ASSERT_EQ(session.Run("default-action 3").outcome, "ok") << LogText();
    PlugStick({{"a.txt", "hello\n"}});
    ASSERT_TRUE(WaitFiltered()) << LogText();
    const CommandResult denied = Shell("ls " + drive().string());
    EXPECT_NE(denied.exitCode, 0);
    EXPECT_THAT(denied.err, HasSubstr("Permission denied"));
    ASSERT_EQ(session.Run("set-volume-action E: 0").outcome, "ok");
    EXPECT_EQ(Shell("ls " + drive().string()).out, "a.txt\n");
}

TEST_F(ConnectedDaemonTest, ASecondClientIsRefusedWhileOneIsConnected) {
    const CommandResult second = Wardline({"driver", "version"});
    EXPECT_NE(second.exitCode, 0);
    EXPECT_THAT(second.err, HasSubstr("0xC0000038"));
    EXPECT_THAT(second.err, HasSubstr("another program holds the filter driver"));
    EXPECT_EQ(session_->Close(), 0);
    // The next client gets the device once the driver has seen the first one go.
    EXPECT_TRUE(WaitUntil([] { return Wardline({"driver", "version"}).exitCode == 0; }, 5s));
}

TEST_F(ConnectedDaemonTest, TrustedProcessWritesFreelyAndLeavesNoRecord) {
    SetAction(1 | 4);  // read-only and traced
    int go = -1, said = -1;
    const pid_t shell = StartProcess(
        // Only builtins: the files are opened by the trusted shell itself, not by a child.
        {"/bin/sh", "-c",
         "read go; echo trusted > " + Drive("t.txt") + " && read line < " + Drive("a.txt") +
             " && echo \"$line\" done"},
        log(), &go, &said);
    ASSERT_GT(shell, 0);
    EXPECT_EQ(session_->Run("trusted-process add " + std::to_string(shell)).outcome, "ok");
    ASSERT_EQ(::write(go, "go\n", 3), 3);
    ::close(go);
    EXPECT_EQ(WaitExit(shell, 10s), 0) << LogText();
    char output[64] = {};
    EXPECT_GT(::read(said, output, sizeof output - 1), 0);
    ::close(said);
    EXPECT_STREQ(output, "hello done\n");
    EXPECT_EQ(ReadText(StickFolder() / "t.txt"), "trusted\n");

    // Anyone else is still held to the volume's action and traced.
    const CommandResult untrusted = Shell("echo x > " + Drive("u.txt"));
    EXPECT_THAT(untrusted.err, HasSubstr("Permission denied"));
    ASSERT_EQ(Shell("cat " + Drive("t.txt")).exitCode, 0);
    ASSERT_TRUE(session_->WaitForRecord("read", "E:\\t.txt"));
    EXPECT_TRUE(session_->RecordsNamed("E:\\a.txt").empty());
    EXPECT_EQ(session_->RecordsNamed("E:\\t.txt").size(), 1u);
}

TEST_F(ConnectedDaemonTest, WhiteListPassesOnlyTheListedNameWithItsContent) {
    const fs::path listed = root().parent_path() / "approved" / "ok.txt";
    const fs::path forged = root().parent_path() / "forged" / "ok.txt";
    fs::create_directories(listed.parent_path());
    fs::create_directories(forged.parent_path());
    // A colon is an ordinary character of a name here: a listed name may hold one.
    const fs::path listedColon = listed.parent_path() / "a:b.txt";
    const fs::path forgedColon = forged.parent_path() / "a:b.txt";
    std::ofstream(listed) << "approved content\n";
    std::ofstream(forged) << "other content\n";
    std::ofstream(listedColon) << "approved colon content\n";
    std::ofstream(forgedColon) << "forged colon content\n";
    ASSERT_EQ(session_->Run("white-list " + listed.string() + " " + listedColon.string()).outcome,
              "ok");
    SetAction(8);
    ASSERT_EQ(Shell("mkdir " + Drive("sub")).exitCode, 0);

    struct Case {
        std::string source;
        std::string target;
        bool passes;
    };
    const Case cases[] = {
        {listed.string(), "ok.txt", true},
        {listed.string(), "renamed.txt", false},  // the listed content under another name
        {forged.string(), "sub/ok.txt", false},   // the listed name with other content
        {listed.string(), "ok.txt:evil", false},  // the listed name and content, then more
        {forgedColon.string(), "sub/a:b.txt", false},
        {listedColon.string(), "a:b.txt", true},
        {listedColon.string(), "b.txt", false},  // what follows the colon is no name of its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.target);
        const CommandResult copy = Shell("cp " + c.source + " " + Drive(c.target));
        if (c.passes) {
            EXPECT_EQ(copy.exitCode, 0) << copy.err;
            EXPECT_EQ(ReadText(StickFolder() / c.target), ReadText(c.source));
        } else {
            EXPECT_NE(copy.exitCode, 0);
            EXPECT_THAT(copy.err, HasSubstr("Permission denied"));
            EXPECT_EQ(ReadText(StickFolder() / c.target), "");
        }
    }
}

}  // namespace
}  // namespace daemon_test
