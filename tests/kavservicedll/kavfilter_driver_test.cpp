// The filter client against the real driver: Open starts the installed "KavFlt" service, and
// rights given to a plugged stick are what real programs meet on its drive; trace records of
// real file operations come back through ReadLogLine.
#include "kavservicedll/kavfilter/user/KavFilter.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "filter_client_support.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"
#include "kavservicedll/policy/FileRightsList.h"
#include "kavservicedll/policy/RightsList.h"
#include "kavservicedll/storage/SQLManager.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/command.h"
#include "support/devices.h"
#include "support/installed_product.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using filtertest::ClientLog;
using plat::text::ToUtf16;
using plat::text::ToUtf8;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::uint32_t kReaderCapacity = 1024;

CommandResult Shell(const std::string& command) {
    return RunCommand("/bin/sh", {"-c", command});
}

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class KavFilterDriverTest : public InstalledProduct {
protected:
    void SetUp() override {
        if (!filtertest::FuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here";
        InstalledProduct::SetUp();
        if (HasFatalFailure()) return;
        log_ = std::make_unique<ClientLog>();
        filter_ = std::make_unique<KavFilter>(log_->logger());
        stick_ = PlugStick("E");
        ASSERT_TRUE(filter_->Open()) << log_->Text();
    }

    void TearDown() override {
        if (filter_) filter_->Close();
        InstalledProduct::TearDown();
        // A driver that did not stop in order must not keep the temporary model mounted.
        std::error_code ec;
        for (fs::directory_iterator it(machine_.root() / "kavflt" / "volumes", ec), end;
             !ec && it != end; it.increment(ec))
            ::umount2(it->path().c_str(), MNT_DETACH);
    }

    // Plugs a stick holding a.txt ("hello\n") at `letter`; its instance id.
    std::string PlugStick(const std::string& letter, const std::string& serial = "") {
        const fs::path content = machine_.root().parent_path() / ("content-" + letter);
        fs::create_directories(content);
        std::ofstream(content / "a.txt") << "hello\n";
        plat::devices::PlugOptions options;
        options.letter = letter;
        options.serial = serial;
        options.content = content;
        return PlugTemplate("usb-stick", options).instanceId;
    }

    fs::path Drive(const std::string& letter = "e") const {
        return machine_.root() / "dosdevices" / (letter + ":");
    }
    std::string OnDrive(const std::string& file) const { return (Drive() / file).string(); }
    // The stick's backing folder, which the driver does not stand in front of.
    fs::path Backing(const std::string& file) const {
        for (const auto& entry : fs::recursive_directory_iterator(machine_.root() / "media"))
            if (fs::exists(entry.path() / "a.txt")) return entry.path() / file;
        return {};
    }

    // Gives `device` the right through a request thread, and waits until the driver has taken
    // the volume action at the request's first attempt.
    void Apply(const std::string& device, RightWord right,
               ControlMode mode = ControlMode::VolumeFilter) {
        const std::string taken = Taken(device, right, 300);
        const std::size_t before = log_->Count(taken);
        ASSERT_TRUE(filter_->SetDeviceRights(ToUtf16(device), right, mode, false,
                                             device_type::kUsbStorage, 0));
        ASSERT_TRUE(log_->WaitFor(taken, before + 1)) << log_->Text();
    }
    // The line of an attempt at which the driver took the action for the device's one volume.
    static std::string Taken(const std::string& device, RightWord right, int wait) {
        return "DEBUG Enabled filtering on device: " + device +
               ", kavAction: " + std::to_string(right & 0xFF) +
               ", letters: 1/1, last wait time: " + std::to_string(wait);
    }

    // Trace records until one for `name` with `operation` comes; the records read on the way.
    std::optional<kavflt::TraceRecordView> WaitForRecord(const std::string& name,
                                                         std::uint16_t operation) {
        std::optional<kavflt::TraceRecordView> found;
        WaitUntil(
            [&] {
                std::uint8_t record[kReaderCapacity];
                std::uint32_t size = 0;
                while (filter_->ReadLogLine(record, kReaderCapacity, size) && size > 0) {
                    kavflt::TraceRecordView view;
                    if (kavflt::ReadTraceRecord(record, size, view) == size &&
                        ToUtf8(view.fileName) == name && (view.operations & operation)) {
                        found = view;
                        return true;
                    }
                }
                return false;
            },
            10s);
        return found;
    }

    std::unique_ptr<ClientLog> log_;
    std::unique_ptr<KavFilter> filter_;
    std::string stick_;
};

TEST_F(KavFilterDriverTest, OpenStartsTheDriverServiceAndHoldsItsControlDevice) {
    EXPECT_TRUE(Running(u"KavFlt"));
    EXPECT_TRUE(filter_->IsOpen());
    const std::vector<std::string> lines = log_->Lines();
    EXPECT_THAT(lines,
                ::testing::IsSupersetOf({"DEBUG Open kav filter start",
                                         "WARN Filter service state is: 00000001 (not running)",
                                         "DEBUG KavFilter open end"}));
    // One client at a time: the tool cannot open the device while the client holds it.
    const CommandResult second = Wardline({"driver", "version"});
    EXPECT_NE(second.exitCode, 0);
    EXPECT_THAT(second.err, HasSubstr("0xC0000038"));

    filter_->Close();
    EXPECT_FALSE(filter_->IsOpen());
    EXPECT_FALSE(filter_->SetDefaultAction(kavflt::kAccessAllow));
    EXPECT_TRUE(WaitUntil([] { return Wardline({"driver", "version"}).exitCode == 0; }, 5s));
}

// The action goes to the volume three times, 300 and 375 ms apart, and then the request ends:
// a newer request for the device finds nothing to cancel.
TEST_F(KavFilterDriverTest, VolumeActionIsTakenThreeTimesThenTheRequestEnds) {
    Apply(stick_, 0x101);
    ASSERT_TRUE(log_->WaitFor(Taken(stick_, 0x101, 468))) << log_->Text();
    Apply(stick_, 0x002);
    for (const int wait : {300, 375, 468}) EXPECT_EQ(log_->Count(Taken(stick_, 0x101, wait)), 1u);
    EXPECT_EQ(log_->Count(Taken(stick_, 0x101, 585)), 0u) << log_->Text();
    EXPECT_EQ(log_->Count("DEBUG Filtering request was cancelled for: " + stick_ + ", right: 257"),
              0u);
}

// A drive without a medium ends the request at its first attempt.
TEST_F(KavFilterDriverTest, EmptyDriveEndsTheRequestAtOnce) {
    std::string json = TemplateText("usb-stick");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"FAT32\"", "\"\""},
                                   {"4C530001230423116293", "0000EMPTYREADER0001"}})
        for (size_t at; (at = json.find(from)) != std::string::npos;)
            json.replace(at, from.size(), to);
    const std::string empty = PlugTemplateJson(json).instanceId;
    ASSERT_TRUE(filter_->SetDeviceRights(ToUtf16(empty), 0x001, ControlMode::VolumeFilter, false,
                                         device_type::kUsbStorage, 0));
    ASSERT_TRUE(log_->WaitFor("INFO Device: " + empty + ", not controlled, waited: 300, count: -1"))
        << log_->Text();
    EXPECT_EQ(log_->Count("DEBUG No media in the device: " + empty), 1u);
    for (const std::string& line : log_->Lines())
        EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
}

// A device enforced at its node and its volumes: a stick switched off at its node comes back,
// and only then its drive is made read-only, both by the driver and by the volume's own DACL.
TEST_F(KavFilterDriverTest, NodeIsEnabledBeforeItsVolumesAreRestricted) {
    ASSERT_TRUE(filter_->SetDeviceRights(ToUtf16(stick_), 0x100, ControlMode::Driver, false,
                                         device_type::kUsbStorage, 0));
    ASSERT_TRUE(WaitUntil([&] { return filtertest::NodeDisabled(ToUtf16(stick_)); }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(Drive()); }, 10s));

    Apply(stick_, 0x002, ControlMode::DriverThenVolumeFilter);
    EXPECT_FALSE(filtertest::NodeDisabled(ToUtf16(stick_)));
    const CommandResult read = Shell("cat " + OnDrive("a.txt"));
    EXPECT_EQ(read.out, "hello\n") << read.err;
    const CommandResult write = Shell("cp /etc/hostname " + OnDrive("new.txt"));
    EXPECT_THAT(write.err, HasSubstr("Permission denied"));
    // The driver lets this process through; the volume's DACL no longer does.
    plat::fs::File file;
    EXPECT_EQ(file.Open(u"E:\\a.txt", plat::fs::GENERIC_READ, plat::fs::FILE_SHARE_READ,
                        plat::fs::OPEN_EXISTING),
              plat::ERROR_SUCCESS);
    EXPECT_EQ(file.Open(u"E:\\a.txt", plat::fs::GENERIC_WRITE, plat::fs::FILE_SHARE_READ,
                        plat::fs::OPEN_EXISTING),
              plat::ERROR_ACCESS_DENIED);
}

// Ended processes leave the driver's list of trusted processes; the own process stays until
// every registered one is removed. The driver refuses an id it already holds.
TEST_F(KavFilterDriverTest, EndedProcessesLeaveTheDriversList) {
    pid_t child = -1;
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const auto ended = static_cast<plat::DWORD>(child);
    const plat::DWORD own = plat::process::CurrentProcessId();
    ASSERT_TRUE(filter_->SetProcessEntry(ended, true));

    filter_->RemoveDeadProcesses(false);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(filter_->SetProcessEntry(ended, true));
    EXPECT_FALSE(filter_->SetProcessEntry(own, true));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("DeviceIoControl failed!\n"));

    filter_->RemoveDeadProcesses(true);
    EXPECT_TRUE(filter_->SetProcessEntry(own, true));
    EXPECT_TRUE(filter_->SetProcessEntry(ended, true));
}

struct AccessCase {
    const char* what;
    RightWord right;
    bool reads;
    bool writes;
};

// The modes in the order a device may go through them, on one stick.
TEST_F(KavFilterDriverTest, RightsAreWhatProgramsMeetOnTheDrive) {
    const AccessCase cases[] = {
        {"blocked", 0x000, false, false},
        {"read-only", 0x002, true, false},
        {"allowed", 0x001, true, true},
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.what);
        Apply(stick_, c.right);
        const std::string readCommands[] = {"cat " + OnDrive("a.txt"), "ls " + Drive().string()};
        for (const std::string& command : readCommands) {
            const CommandResult read = Shell(command);
            EXPECT_EQ(read.exitCode == 0, c.reads) << command << ": " << read.err;
            if (!c.reads) {
                EXPECT_THAT(read.err, HasSubstr("Permission denied")) << command;
            }
        }
        const std::string copied = std::string("copy-") + c.what;
        const std::string writeCommands[] = {
            "cp /etc/hostname " + OnDrive(copied),
            "echo more >> " + OnDrive("a.txt"),
        };
        for (const std::string& command : writeCommands) {
            const CommandResult write = Shell(command);
            EXPECT_EQ(write.exitCode == 0, c.writes) << command << ": " << write.err;
            if (!c.writes) {
                EXPECT_THAT(write.err, HasSubstr("Permission denied")) << command;
            }
        }
        EXPECT_EQ(fs::exists(Backing(copied)), c.writes);
        EXPECT_EQ(ReadText(Backing("a.txt")), c.writes ? "hello\nmore\n" : "hello\n");
    }
}

// A request may name a drive by its letter instead of a device.
TEST_F(KavFilterDriverTest, DriveNamedByItsLetterTakesTheAction) {
    Apply("e:", 0x000);
    const CommandResult listed = Shell("ls " + Drive().string());
    EXPECT_NE(listed.exitCode, 0);
    EXPECT_THAT(listed.err, HasSubstr("Permission denied"));
    Apply("e:", 0x001);
    EXPECT_EQ(Shell("ls " + Drive().string()).out, "a.txt\n");
}

TEST_F(KavFilterDriverTest, TracedWriteComesBackAsARecord) {
    Apply(stick_, 0x101);  // allowed, traced
    ASSERT_EQ(Shell("echo traced > " + OnDrive("traced.txt")).exitCode, 0);
    const auto record = WaitForRecord("E:\\traced.txt", kavflt::kOpWritten);
    ASSERT_TRUE(record) << log_->Text();
    EXPECT_EQ(ToUtf8(record->deviceId), stick_);
    EXPECT_EQ(record->fileSize, 7u);
}

// A record too large for the reader's buffer is dropped with an ERROR line instead of staying in
// front of every later one.
TEST_F(KavFilterDriverTest, OversizedRecordIsDroppedAndReadingGoesOn) {
    Apply(stick_, 0x101);
    fs::path deep = Drive();
    for (char letter : {'p', 'q', 'r', 's'}) deep /= std::string(150, letter);
    fs::create_directories(deep);
    std::ofstream(deep / "f.txt") << "deep\n";
    ASSERT_EQ(Shell("cat '" + (deep / "f.txt").string() + "' > /dev/null").exitCode, 0);
    ASSERT_EQ(Shell("echo after > " + OnDrive("after.txt")).exitCode, 0);

    std::vector<std::uint32_t> refused;
    bool after = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::uint8_t record[kReaderCapacity];
            std::uint32_t size = 0;
            testing::internal::CaptureStdout();
            const bool read = filter_->ReadLogLine(record, kReaderCapacity, size);
            const std::string console = testing::internal::GetCapturedStdout();
            if (!read) {
                EXPECT_THAT(console, HasSubstr("Buffer parameter size to ReadLogLine is "
                                               "insufficient to accommodate at least one log "
                                               "record."));
                refused.push_back(size);
            } else if (size > 0) {
                kavflt::TraceRecordView view;
                EXPECT_EQ(kavflt::ReadTraceRecord(record, size, view), size);
                after = after || ToUtf8(view.fileName) == "E:\\after.txt";
            }
            // A record left in front of the others would be refused again and again.
            return after || refused.size() > 1;
        },
        10s))
        << log_->Text();
    EXPECT_TRUE(after);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_GT(refused[0], kReaderCapacity);
    EXPECT_EQ(log_->Count("ERROR Trace record of " + std::to_string(refused[0]) +
                          " bytes dropped: the reader takes at most 1024 bytes"),
              1u)
        << log_->Text();
}

// Open registers the service's own process, which the driver then never refuses.
TEST_F(KavFilterDriverTest, OwnProcessWritesOnAReadOnlyDrive) {
    Apply(stick_, 0x002);
    EXPECT_NE(Shell("echo child > " + OnDrive("child.txt")).exitCode, 0);
    std::ofstream(Drive() / "own.txt") << "own\n";
    EXPECT_EQ(ReadText(Backing("own.txt")), "own\n");
}

// A shell started under `program`, that writes `file` on the stick once told to go, with its
// own redirection (no child process of its own does the writing).
class WaitingWriter {
public:
    WaitingWriter(const fs::path& program, const fs::path& file) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        const std::string script = "read go; echo written > '" + file.string() + "'";
        std::string arg0 = program.filename().string(), dashC = "-c";
        char* argv[] = {arg0.data(), dashC.data(), const_cast<char*>(script.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        go_ = in[1];
    }
    ~WaitingWriter() {
        if (go_ >= 0) ::close(go_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }
    // Lets it write; its exit code.
    int Go() {
        const bool told = ::write(go_, "go\n", 3) == 3;
        ::close(go_);
        go_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return told && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

// Open trusts a process named csrss.exe only when it runs the system folder's csrss.exe.
TEST_F(KavFilterDriverTest, OpenTrustsTheSystemsCsrssOnly) {
    const fs::path system = machine_.driveC() / "Windows" / "System32" / "csrss.exe";
    const fs::path elsewhere = machine_.root().parent_path() / "elsewhere" / "csrss.exe";
    fs::create_directories(elsewhere.parent_path());
    for (const fs::path& copy : {system, elsewhere}) fs::copy_file("/bin/sh", copy);
    WaitingWriter systems(system, Drive() / "system.txt");
    WaitingWriter other(elsewhere, Drive() / "other.txt");
    ASSERT_TRUE(systems.started() && other.started());
    Apply(stick_, 0x002);
    // The processes are looked for when the device is opened.
    filter_->Close();
    ASSERT_TRUE(filter_->Open()) << log_->Text();

    EXPECT_EQ(systems.Go(), 0);
    EXPECT_NE(other.Go(), 0);
    EXPECT_EQ(ReadText(Backing("system.txt")), "written\n");
    EXPECT_FALSE(fs::exists(Backing("other.txt")));
}

// Every thread of the registered process is the process for the driver: a worker thread of the
// service writes on a read-only drive as the service does.
TEST_F(KavFilterDriverTest, OwnProcessWritesOnAReadOnlyDriveFromASecondThread) {
    Apply(stick_, 0x002);
    std::thread([&] { std::ofstream(Drive() / "thread.txt") << "thread\n"; }).join();
    EXPECT_EQ(ReadText(Backing("thread.txt")), "thread\n");
}

// A stick that arrives while the default action is deny stays closed until its own right comes.
TEST_F(KavFilterDriverTest, DefaultActionHoldsArrivingVolumesUntilTheirRight) {
    ASSERT_TRUE(filter_->SetDefaultAction(kavflt::kAccessDeny));
    const std::string second = PlugStick("F", "5D6E7F8091A2B3C4D5E6");
    // The letter leads to the backing folder until the driver has put its mount in front.
    ASSERT_TRUE(WaitUntil([&] { return filtertest::OnFuseMount(Drive("f")); }, 10s));
    const CommandResult denied = Shell("ls " + Drive("f").string());
    EXPECT_NE(denied.exitCode, 0);
    EXPECT_THAT(denied.err, HasSubstr("Permission denied"));
    Apply(second, 0x001);
    const CommandResult allowed = Shell("cat " + (Drive("f") / "a.txt").string());
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_EQ(allowed.out, "hello\n");
}

std::array<std::uint8_t, 16> Md5(const std::string& content) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int size = 0;
    EVP_Digest(content.data(), content.size(), digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

// With the white-list flag, a file is written only under a listed name with the listed content;
// a block that claims more bytes than it holds is not sent and the list stays as it was.
TEST_F(KavFilterDriverTest, WhiteListDecidesWhatMayBeWritten) {
    const fs::path approved = machine_.root().parent_path() / "approved.txt";
    std::ofstream(approved) << "approved\n";
    const std::vector<std::uint8_t> block =
        kavflt::EncodeWhiteList({{u"C:\\lists\\ok.txt", Md5("approved\n")}});
    filter_->SendFileWhiteList(block);
    Apply(stick_, 0x201);  // allowed, white list

    EXPECT_EQ(Shell("cp " + approved.string() + " " + OnDrive("ok.txt")).exitCode, 0);
    EXPECT_NE(Shell("cp " + approved.string() + " " + OnDrive("other.txt")).exitCode, 0);
    EXPECT_NE(Shell("echo forged > " + OnDrive("ok2.txt")).exitCode, 0);

    std::vector<std::uint8_t> overstated = block;
    overstated[0] = static_cast<std::uint8_t>(block.size() + 1);
    overstated[1] = 0;
    filter_->SendFileWhiteList(overstated);
    EXPECT_EQ(log_->Count("ERROR File white list not sent: it claims " +
                          std::to_string(block.size() + 1) + " bytes but holds " +
                          std::to_string(block.size())),
              1u)
        << log_->Text();
    ASSERT_EQ(Shell("mkdir " + OnDrive("sub")).exitCode, 0);
    EXPECT_EQ(Shell("cp " + approved.string() + " " + OnDrive("sub/ok.txt")).exitCode, 0);
    EXPECT_EQ(ReadText(Backing("sub/ok.txt")), "approved\n");
}

// The file white list as the service sends it: built from `file_rights`, at start straight
// to the client and later as a "list changed" event of kind 5, which replaces the list whole.
TEST_F(KavFilterDriverTest, TheFileRightsListReachesTheDriverAndAListChangedEventReplacesIt) {
    Logger& logger = log_->logger();
    CSQLManager database(logger);
    database.CreateOrUpgradeTable(CThrustedTable());
    database.CreateOrUpgradeTable(CDevicesLogTable());
    database.CreateOrUpgradeTable(CEventSequenceTable());
    database.CreateOrUpgradeTable(CFileRightsTable());
    database.CreateOrUpgradeTable(COfflinePasswordsTable());
    const ApplicationSettings settings(logger);
    auto events = std::make_unique<CEvtMan>(database, logger);
    auto rights = std::make_unique<CRightsList>(*events, database, settings, *filter_, logger);
    const auto listOf = [&](const std::string& name, const std::string& content) {
        database.ExecQuery("DELETE FROM file_rights");
        std::string digest;
        char pair[3];
        for (const std::uint8_t byte : Md5(content)) {
            std::snprintf(pair, sizeof pair, "%02x", byte);
            digest += pair;
        }
        database.ExecQuery("INSERT INTO file_rights VALUES (1, '" + name + "', '" + digest +
                           "', 1)");
        FileRightsList list(database, logger);
        list.LoadList();
        return list.BuildWhiteList();
    };
    const fs::path approved = machine_.root().parent_path() / "approved.txt";
    std::ofstream(approved) << "approved\n";

    const std::vector<std::uint8_t> atStart = listOf("ok.txt", "approved\n");
    filter_->SendFileWhiteList(std::span(atStart).subspan(sizeof(ListChangedHeader)));
    Apply(stick_, 0x201);  // allowed, white list
    EXPECT_EQ(Shell("cp " + approved.string() + " " + OnDrive("ok.txt")).exitCode, 0);
    EXPECT_NE(Shell("cp " + approved.string() + " " + OnDrive("new.txt")).exitCode, 0);

    std::vector<std::uint8_t> changed = listOf("new.txt", "approved\n");
    EventRecord record{};
    record.kind = event::kListChanged;
    record.data = changed.data();
    rights->GetMessageListChanged(record, changed.size());
    EXPECT_EQ(Shell("cp " + approved.string() + " " + OnDrive("new.txt")).exitCode, 0);
    EXPECT_NE(Shell("cp " + approved.string() + " " + OnDrive("ok.txt")).exitCode, 0);
    EXPECT_EQ(ReadText(Backing("new.txt")), "approved\n");
    // The event manager first: once its worker is gone no handler can reach the list.
    events.reset();
    rights.reset();
}

// The driver takes a system disk volume it is attached to; it refuses one it is not.
TEST_F(KavFilterDriverTest, SystemDiskVolumesAreAllowed) {
    filter_->MakeSureInternalSystemDiskIsAlowed();
    std::vector<std::string> warnings;
    for (const std::string& line : log_->Lines())
        if (line.rfind("WARN The kavflt driver was attached", 0) == 0) warnings.push_back(line);
    EXPECT_THAT(warnings, ::testing::ElementsAre(
                              "WARN The kavflt driver was attached to a system disk: D:\\"))
        << log_->Text();
    EXPECT_EQ(Shell("echo data > " + (Drive("d") / "data.txt").string()).exitCode, 0);
}

}  // namespace
