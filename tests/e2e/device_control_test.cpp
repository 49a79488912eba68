// Device control through the whole chain: the service recognises a plugged device, lists it in
// its database, finds its right in `thrusted` and enforces it through the real filter driver
// (volumes) or Setup (nodes); its guard brings it back after a kill, and a stop gives every
// device back. Programs meet the decisions on the drives as users would.
#include <gmock/gmock.h>

#include "device_control_fixture.h"
#include "platform/sync.h"
#include "support/driver_session.h"

namespace devicecontrol {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecondSerial[] = "5D6E7F8091A2B3C4D5E6";

std::string ThrustedRow(unsigned type, unsigned vid, unsigned pid, int right) {
    return "INSERT OR REPLACE INTO thrusted (dwDeviceType, dwVid, dwPid, szSerialNo, dwRight, "
           "use_whitelist, file_types, ft_rule) VALUES (" +
           std::to_string(type) + ", " + std::to_string(vid) + ", " + std::to_string(pid) +
           ", '', " + std::to_string(right) + ", 0, '', 1)";
}

struct ArrivalCase {
    const char* name;
    bool pluggedBeforeStart;
};

void PrintTo(const ArrivalCase& c, std::ostream* out) {
    *out << c.name;
}

class StickArrivalTest : public DeviceControlTest,
                         public ::testing::WithParamInterface<ArrivalCase> {};

// Without a row of its own a stick is denied: every way in, reading or writing, is refused by
// the driver on the service's word, and nothing reaches the stick.
TEST_P(StickArrivalTest, EveryOpenIsRefusedAndTheStickIsListedConnected) {
    Stick stick;
    if (GetParam().pluggedBeforeStart) {
        stick = PlugStick('E');
        StartProduct();
    } else {
        StartProduct();
        ASSERT_FALSE(HasFatalFailure());
        stick = PlugStick('E');
    }
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(stick, 0)); }, kDecisionBound))
        << ReadLog();
    EXPECT_TRUE(WaitUntil([&] { return ConnectedColumn(stick) == "1"; }, kDecisionBound))
        << ConnectedColumn(stick).value_or("no row");

    const std::string before = BackingState(stick);
    const std::string drive = stick.drive.string();
    const std::string opens[] = {
        "ls " + drive,
        "cat " + drive + "/a.txt",
        "cp /etc/hostname " + drive + "/copied.txt",
        "echo leak >> " + drive + "/a.txt",
        "mkdir " + drive + "/folder",
        "rm " + drive + "/a.txt",
        "mv " + drive + "/a.txt " + drive + "/b.txt",
    };
    for (const std::string& open : opens) {
        const CommandResult result = Shell(open);
        EXPECT_NE(result.exitCode, 0) << open << ": " << result.out;
        EXPECT_THAT(result.err, HasSubstr("Permission denied")) << open;
    }
    EXPECT_EQ(BackingState(stick), before);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, StickArrivalTest,
                         ::testing::Values(ArrivalCase{"PluggedWhileRunning", false},
                                           ArrivalCase{"PluggedBeforeTheStart", true}),
                         [](const auto& test) { return std::string(test.param.name); });

struct RightCase {
    const char* name;
    unsigned rowPid;  // the row's product id; the stick's own or another's
    int right;        // dwRight of the row
    int mode;         // the device mode the service must give the stick
    bool reads;
    bool writes;
};

void PrintTo(const RightCase& c, std::ostream* out) {
    *out << c.name;
}

class StickRightTest : public DeviceControlTest, public ::testing::WithParamInterface<RightCase> {};

// A row of `thrusted` for the stick's vendor and product, written while the service is
// stopped, is what the stick gets after the next start; a row of another product is not.
TEST_P(StickRightTest, RowWrittenWhileStoppedDecidesAfterTheStart) {
    const RightCase& c = GetParam();
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    const Stick stick = PlugStick('E');
    ASSERT_TRUE(WaitUntil([&] { return ConnectedColumn(stick) == "1"; }, kDecisionBound));
    StopProduct();
    ASSERT_FALSE(HasFatalFailure());
    ExecOnDatabase(ThrustedRow(1, kStickVid, c.rowPid, c.right));
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(stick, c.mode)); }, kDecisionBound))
        << ReadLog();

    const std::string before = BackingState(stick);
    const CommandResult read = RunCommand("/bin/cat", {(stick.drive / "a.txt").string()});
    EXPECT_EQ(read.exitCode == 0, c.reads) << read.err;
    EXPECT_EQ(read.out, c.reads ? kContent : "");
    const std::string drive = stick.drive.string();
    const std::string writes[] = {"cp /etc/hostname " + drive + "/copied.txt",
                                  "echo more >> " + drive + "/a.txt"};
    for (const std::string& write : writes) {
        const CommandResult result = Shell(write);
        EXPECT_EQ(result.exitCode == 0, c.writes) << write << ": " << result.err;
        if (!c.writes) {
            EXPECT_THAT(result.err, HasSubstr("Permission denied")) << write;
        }
    }
    if (c.writes) {
        EXPECT_EQ(ReadWholeFile(stick.backing / "copied.txt"), ReadWholeFile("/etc/hostname"));
        EXPECT_EQ(ReadWholeFile(stick.backing / "a.txt"), std::string(kContent) + "more\n");
    } else {
        EXPECT_EQ(BackingState(stick), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StickRightTest,
                         ::testing::Values(RightCase{"ReadOnly", kStickPid, 10, 2, true, false},
                                           RightCase{"Allowed", kStickPid, 1, 1, true, true},
                                           RightCase{"AnotherProductsRowDoesNotApply",
                                                     kStickPid + 1, 1, 0, false, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// Unplugging is written to the stick's row; plugged again, the listed device is connected
// and given its right again.
TEST_F(DeviceControlTest, UnplugWritesTheDisconnectionAndReplugDecidesAgain) {
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    Stick stick = PlugStick('E');
    ASSERT_TRUE(WaitUntil([&] { return ConnectedColumn(stick) == "1"; }, kDecisionBound));
    ASSERT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(stick, 0)); }, kDecisionBound));

    Unplug(stick.id);
    EXPECT_TRUE(WaitUntil([&] { return ConnectedColumn(stick) == "0"; }, kDecisionBound))
        << ConnectedColumn(stick).value_or("no row");

    const size_t decided = LinesStartingWith(VolumeActionLine(stick, 0));
    stick = PlugStick('E');
    EXPECT_TRUE(WaitUntil([&] { return ConnectedColumn(stick) == "1"; }, kDecisionBound));
    EXPECT_TRUE(WaitUntil([&] { return LinesStartingWith(VolumeActionLine(stick, 0)) > decided; },
                          kDecisionBound))
        << ReadLog();
    EXPECT_TRUE(Refused(stick));
    EXPECT_EQ(QueryText(Database(), "SELECT COUNT(*) FROM devices WHERE m_dwDeviceType = 1"), "1");
}

// A stick taken out while the product is stopped is found missing by the next start's walk.
TEST_F(DeviceControlTest, StickUnpluggedWhileStoppedIsWrittenDisconnectedAtTheStart) {
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    const Stick stick = PlugStick('E');
    ASSERT_TRUE(WaitUntil([&] { return ConnectedColumn(stick) == "1"; }, kDecisionBound));
    StopProduct();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ConnectedColumn(stick), "1");

    Unplug(stick.id);
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(WaitUntil([&] { return ConnectedColumn(stick) == "0"; }, kDecisionBound))
        << ConnectedColumn(stick).value_or("no row");
}

// A full stop of the product gives every stick back, at once: the blocked one is read and
// written through its letter, and one plugged afterwards is usable.
TEST_F(DeviceControlTest, FullStopGivesEveryStickBack) {
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    const Stick stick = PlugStick('E');
    ASSERT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(stick, 0)); }, kDecisionBound));
    ASSERT_TRUE(Refused(stick));

    StopProduct();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(Readable(stick));
    EXPECT_EQ(Shell("cp /etc/hostname " + stick.drive.string() + "/after.txt").exitCode, 0);
    EXPECT_TRUE(fs::exists(stick.backing / "after.txt"));

    const Stick second = PlugStick('F', kSecondSerial);
    EXPECT_TRUE(Readable(second));
}

// The service stopped on its own leaves the driver running without a client: the blocked
// stick passes through the driver's mount, and the default action it left for sticks nobody
// named is allow, which the next client of the driver finds.
TEST_F(DeviceControlTest, ServiceStoppedAloneLeavesTheDriverAllowing) {
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    const Stick stick = PlugStick('E');
    ASSERT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(stick, 0)); }, kDecisionBound));

    // The service's watch ends first, then the guard (which ends its own), so that neither
    // starts the other again.
    plat::WinError error = 0;
    auto serviceWatchStop = plat::sync::NamedEvent::CreateOrOpen(u"Global\\kav.evt.stop.42de-BFE2",
                                                                 false, false, error);
    ASSERT_TRUE(serviceWatchStop);
    ASSERT_EQ(serviceWatchStop->Set(), 0u);
    ASSERT_EQ(Wardline({"service", "stop", "fenwatch"}).exitCode, 0);
    const CommandResult stop = Wardline({"service", "stop", "Wardline Varod"});
    ASSERT_EQ(stop.exitCode, 0) << stop.err;
    ASSERT_EQ(StatusOf(u"Wardline Varod").currentState, plat::scm::SERVICE_STOPPED);
    ASSERT_TRUE(Running(u"KavFlt"));

    EXPECT_TRUE(OnDriverMount(stick));
    EXPECT_TRUE(Readable(stick));

    DriverSession session;
    ASSERT_EQ(session.Say("version", 10s), "ok");
    const Stick second = PlugStick('F', kSecondSerial);
    ASSERT_TRUE(WaitUntil([&] { return OnDriverMount(second); }, kDecisionBound));
    EXPECT_TRUE(Readable(second));
    EXPECT_EQ(Shell("cp /etc/hostname " + second.drive.string() + "/new.txt").exitCode, 0);
    EXPECT_TRUE(fs::exists(second.backing / "new.txt"));
}

// A webcam denied by its row is switched off at its node through Setup, not filtered; the
// rest of the device runs on, and the stop switches the camera back on.
TEST_F(DeviceControlTest, DeniedWebcamIsDisabledAtItsNodeUntilTheStop) {
    StartProduct();  // the first start creates `thrusted` with its default rows
    ASSERT_FALSE(HasFatalFailure());
    StopProduct();
    ASSERT_FALSE(HasFatalFailure());
    ExecOnDatabase(ThrustedRow(20, 0, 0, 0));
    ASSERT_EQ(QueryText(Database(), "SELECT dwRight FROM thrusted WHERE dwDeviceType = 20"), "0");
    ASSERT_EQ(QueryText(Database(), "SELECT COUNT(*) FROM thrusted WHERE dwDeviceType = 20"), "1");
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());

    const Webcam webcam = PlugWebcam();
    ASSERT_TRUE(WaitUntil([&] { return NodeState(webcam.video) == "disabled"; }, kDecisionBound))
        << NodeState(webcam.video) << "\n"
        << ReadLog();
    EXPECT_EQ(NodeState(webcam.audio), "started");
    EXPECT_EQ(NodeState(webcam.device), "started");
    EXPECT_TRUE(Logged("INFO Device: 20, " + webcam.video +
                       ", action: x00000000, method: 1, children only: false"))
        << ReadLog();
    EXPECT_FALSE(Logged("DEBUG Enabled filtering on device: " + webcam.video));

    StopProduct();
    EXPECT_EQ(NodeState(webcam.video), "started");
}

// Killed, the service host is started again by the guard, and the new host blocks the stick
// again on its own word.
TEST_F(DeviceControlTest, GuardRestartsAKilledServiceWhichBlocksTheStickAgain) {
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    const Stick stick = PlugStick('E');
    ASSERT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(stick, 0)); }, kDecisionBound));
    ASSERT_TRUE(Refused(stick));

    ReplaceServiceHostByKill();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(stick, 0)); }, kServiceBound))
        << ReadLog();
    EXPECT_TRUE(Refused(stick));
    EXPECT_FALSE(Readable(stick));
    EXPECT_EQ(ConnectedColumn(stick), "1");
}

// The service settings as the tool shows them.
std::string ServiceSettings() {
    return Wardline({"reg", "query", "HKLM\\SOFTWARE\\Kestrova\\QOR"}).out;
}

// Without its driver the service blocks a stick at its node and promises, through
// "enable_drivers", that the next start gives the node back before it opens the driver: after a
// kill, the new host re-enables the stick and blocks it through the driver instead.
TEST_F(DeviceControlTest, StartWithoutTheDriverBlocksAtTheNodeAndTheNextStartGivesItBack) {
    ASSERT_EQ(Wardline({"service", "config", "KavFlt", "start=", "disabled"}).exitCode, 0);
    StartProduct(false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Logged("ERROR KavServiceDll.KavStartService, failed to open FSFilter device !"));
    EXPECT_THAT(ServiceSettings(), HasSubstr("enable_drivers    REG_DWORD    0x1"));
    const Stick stick = PlugStick('E');
    ASSERT_TRUE(
        WaitUntil([&] { return !fs::exists(fs::symlink_status(stick.drive)); }, kDecisionBound))
        << ReadLog();
    EXPECT_TRUE(Logged("INFO Device: 01, " + stick.id +
                       ", action: x00000000, method: 1, children only: true"));

    ASSERT_EQ(Wardline({"service", "config", "KavFlt", "start=", "demand"}).exitCode, 0);
    ReplaceServiceHostByKill();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(stick, 0)); }, kServiceBound))
        << ReadLog();
    EXPECT_TRUE(Refused(stick));
    EXPECT_TRUE(OnDriverMount(stick));
    const std::vector<std::string> lines = LogLines();
    const auto reEnabled = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("DEBUG Re-enabling device: ") && line.ends_with(", " + stick.id);
    });
    const auto opened = std::find(lines.begin(), lines.end(), "DEBUG Open kav filter start");
    EXPECT_TRUE(reEnabled < opened && opened != lines.end()) << ReadLog();
    EXPECT_THAT(ServiceSettings(), Not(HasSubstr("enable_drivers")));
}

}  // namespace
}  // namespace devicecontrol
