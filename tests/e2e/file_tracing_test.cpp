// File tracing through the whole product: on an allowed stick traced by the driver, programs
// copy, rename and delete files; the service logs each operation with the file's digest and
// keeps a shadow copy of what was written.
#include <gmock/gmock.h>

#include "device_control_fixture.h"

namespace devicecontrol {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kQor[] = "HKLM\\SOFTWARE\\Kestrova\\QOR";

class FileTracingTest : public DeviceControlTest {
protected:
    void SetSetting(const std::string& name, const std::string& type, const std::string& value) {
        const CommandResult added =
            Wardline({"reg", "add", kQor, "/v", name, "/t", type, "/d", value, "/f"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }

    // Tracing and shadowing of written files on; the stick allowed by a row of its own.
    Stick AllowTracedStick(const std::string& shadowFolder) {
        SetSetting("mode.tracing", "REG_DWORD", "1");
        SetSetting("mode.shadowing", "REG_DWORD", "1");
        SetSetting("backup.base-directory", "REG_SZ", shadowFolder);
        SetSetting("backup.access-type", "REG_SZ", "1");
        SetSetting("backup.size.max", "REG_SZ", "100000000");
        StartProduct();
        const Stick stick = PlugStick('E');
        EXPECT_TRUE(WaitUntil([&] { return ConnectedColumn(stick) == "1"; }, kDecisionBound));
        StopProduct();
        ExecOnDatabase(
            "INSERT INTO thrusted (dwDeviceType, dwVid, dwPid, szSerialNo, dwRight, "
            "use_whitelist, file_types, ft_rule) VALUES (1, " +
            std::to_string(kStickVid) + ", " + std::to_string(kStickPid) + ", '', 1, 0, '', 1)");
        StartProduct();
        EXPECT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(stick, 1)); }, kDecisionBound))
            << ReadLog();
        return stick;
    }

    // "evtType|file name|hash" of the file rows, by event id.
    std::vector<std::string> FileRows(const std::string& table) const {
        std::vector<std::string> rows;
        for (int position = 0;; ++position) {
            const std::optional<std::string> row = QueryText(
                Database(), "SELECT evtType || '|' || m_szFileName || '|' || m_szFileHash FROM " +
                                table + " WHERE evtType IN (5, 6, 7, 8, 9) ORDER BY event_id " +
                                "LIMIT 1 OFFSET " + std::to_string(position));
            if (!row) break;
            rows.push_back(*row);
        }
        return rows;
    }

    bool HasFileRows(size_t count) const { return FileRows("devices_log").size() >= count; }

    fs::path ShadowHost() const { return machine_.root() / "drive_c" / "Shadow"; }

    static std::string Md5(const fs::path& file) {
        const CommandResult sum = RunCommand("/usr/bin/md5sum", {file.string()});
        return sum.out.substr(0, 32);
    }
};

TEST_F(FileTracingTest, CopyRenameAndDeleteAreLoggedAndTheCopiedFileIsShadowedOnce) {
    const Stick stick = AllowTracedStick("C:\\Shadow");
    ASSERT_FALSE(HasFatalFailure());
    const std::string drive = stick.drive.string();
    const std::string digest = Md5("/etc/hostname");

    ASSERT_EQ(Shell("cp /etc/hostname " + drive + "/copied.txt").exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return HasFileRows(1); }, kDecisionBound)) << ReadLog();
    ASSERT_EQ(Shell("mv " + drive + "/copied.txt " + drive + "/moved.txt").exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return HasFileRows(2); }, kDecisionBound)) << ReadLog();
    ASSERT_EQ(Shell("rm " + drive + "/moved.txt").exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return HasFileRows(3); }, kDecisionBound)) << ReadLog();

    EXPECT_THAT(FileRows("devices_log"),
                ElementsAre("6|E:\\copied.txt|" + digest, "8|E:\\copied.txt|", "9|E:\\moved.txt|"));

    // One copy, under the stick's folder, with its row naming copy and source.
    const fs::path folder = ShadowHost() / ("0781_5567_" + stick.serial);
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(folder)) copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].filename().string().ends_with(".copied.txt")) << copies[0];
    EXPECT_EQ(Md5(copies[0]), digest);
    EXPECT_EQ(fs::status(copies[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<std::string> shadowRows = FileRows("shadowing_events");
    ASSERT_EQ(shadowRows.size(), 1u);
    EXPECT_THAT(shadowRows[0], HasSubstr("6|C:\\Shadow\\0781_5567_" + stick.serial + "\\"));
    EXPECT_THAT(shadowRows[0], HasSubstr(".copied.txt*E:\\copied.txt|"));
}

// A shadow folder that cannot be made loses the copy with a log line, never the event.
TEST_F(FileTracingTest, AnUnwritableShadowFolderLosesTheCopyButNotTheLogRow) {
    // A file where the shadow folder should be: no folder can be made below it.
    std::ofstream(machine_.root() / "drive_c" / "Shadow") << "in the way";
    const Stick stick = AllowTracedStick("C:\\Shadow");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Shell("cp /etc/hostname " + stick.drive.string() + "/copied.txt").exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return HasFileRows(1); }, kDecisionBound)) << ReadLog();
    ASSERT_TRUE(
        WaitUntil([&] { return Logged("ERROR Failed to copy shadow file"); }, kDecisionBound))
        << ReadLog();
    EXPECT_TRUE(
        Logged("WARN No shadow copy of E:\\copied.txt: the shadow folder C:\\Shadow "
               "cannot be written"))
        << ReadLog();
    EXPECT_THAT(FileRows("devices_log"), ElementsAre("6|E:\\copied.txt|" + Md5("/etc/hostname")));
    EXPECT_TRUE(FileRows("shadowing_events").empty());
    EXPECT_EQ(ReadWholeFile(stick.backing / "copied.txt"), ReadWholeFile("/etc/hostname"));
}

// A path of over 600 characters makes a trace record of more than 1024 bytes: it is read whole,
// once, and the records after it still arrive.
TEST_F(FileTracingTest, ARecordWithALongPathIsLoggedOnceAndTheNextOnesFollow) {
    const Stick stick = AllowTracedStick("C:\\Shadow");
    ASSERT_FALSE(HasFatalFailure());
    const std::string part(200, 'd');
    const fs::path deep = stick.drive / part / part / part;
    ASSERT_EQ(Shell("mkdir -p " + deep.string()).exitCode, 0);
    ASSERT_EQ(Shell("cp /etc/hostname " + (deep / "long.txt").string()).exitCode, 0);
    ASSERT_EQ(Shell("cp /etc/hostname " + stick.drive.string() + "/after.txt").exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return HasFileRows(2); }, kDecisionBound)) << ReadLog();

    const std::string longName = "E:\\" + part + "\\" + part + "\\" + part + "\\long.txt";
    // The event carries the first 259 characters of the name; the row shows them.
    EXPECT_THAT(FileRows("devices_log"), ElementsAre("6|" + longName.substr(0, 259) + "|",
                                                     "6|E:\\after.txt|" + Md5("/etc/hostname")));
}

}  // namespace
}  // namespace devicecontrol
