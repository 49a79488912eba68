// Property changes through Setup's class installer: a disabled node loses the volumes below it
// (letters, volume functions, broadcasts) and gets them back when enabled, a node that needs a
// restart says so in its install params, and a node that is gone cannot be changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/model/devtree_store.h"
#include "platform/model/model.h"
#include "platform/notify.h"
#include "platform/setup.h"
#include "platform/sim/device_sim.h"
#include "platform/text.h"
#include "platform/volume.h"
#include "support/command.h"
#include "support/devices.h"
#include "support/temp_machine.h"

using namespace plat;
using namespace plat::setup;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// The stick's USB node and the disk node below it. Both ids end in the same serial.
constexpr char16_t kStickId[] = u"USB\\VID_0781&PID_5567\\4C530001230423116293";
constexpr char16_t kDiskId[] =
    u"USBSTOR\\DISK&VEN_SanDisk&PROD_Cruzer_Blade&REV_1.00\\4C530001230423116293&0";
// These texts appear in the broadcast descriptions. Removal lists kVolume, kDisk and kUsbDevice in
// that order, and arrival lists them the other way round.
constexpr char kUsbDevice[] = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
constexpr char kDisk[] = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
constexpr char kVolume[] = "{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}";

// One Device Manager style change: open, set the params, call the class installer, read the
// install params. The first failing step's error.
WinError ChangeState(std::u16string_view id, DWORD stateChange, DWORD scope,
                     DWORD* installFlags = nullptr) {
    auto set = DeviceInfoSet::CreateDeviceInfoList();
    DeviceInfoData element;
    // Each step returns its error at once and skips the rest. An unknown id therefore surfaces as
    // OpenDeviceInfo's ERROR_NO_SUCH_DEVINST.
    if (const WinError e = set->OpenDeviceInfo(id, element)) return e;
    PropChangeParams params;
    params.classInstallHeader.installFunction = DIF_PROPERTYCHANGE;
    params.stateChange = stateChange;
    params.scope = scope;
    if (const WinError e =
            set->SetClassInstallParams(element, &params.classInstallHeader, sizeof params))
        return e;
    // The state change is applied here, using the params stored by SetClassInstallParams.
    if (const WinError e = set->CallClassInstaller(DIF_PROPERTYCHANGE, element)) return e;
    DeviceInstallParams install;
    // The install params are read afterwards so callers can see DI_NEEDRESTART. The flags are
    // written only when every step succeeded; otherwise the caller's seed value stays.
    if (const WinError e = set->GetDeviceInstallParams(element, install)) return e;
    if (installFlags) *installFlags = install.flags;
    return ERROR_SUCCESS;
}

// Returns the node's problem code. It also checks that DN_HAS_PROBLEM is set exactly when the
// problem is nonzero.
DWORD Problem(std::u16string_view id) {
    DEVINST node = 0;
    DWORD status = 0, problem = 0;
    EXPECT_EQ(CM_Locate_DevNode(node, id), CR_SUCCESS);
    EXPECT_EQ(CM_Get_DevNode_Status(status, problem, node), CR_SUCCESS);
    EXPECT_EQ((status & DN_HAS_PROBLEM) != 0, problem != 0);
    return problem;
}

// Returns the volume name mounted at root, or "(none)" when the lookup fails for any reason.
std::u16string VolumeAt(std::u16string_view root) {
    char16_t name[64] = {};
    return volume::GetVolumeNameForVolumeMountPoint(root, name, 64) == ERROR_SUCCESS
               ? std::u16string(name)
               : u"(none)";
}

// The do-while loop is used because First already wrote the first name. When First fails the list
// is empty.
std::vector<std::u16string> AllVolumes() {
    std::vector<std::u16string> names;
    char16_t name[64];
    WinError error = ERROR_SUCCESS;
    auto find = volume::VolumeFind::First(name, 64, error);
    if (!find) return names;
    do names.emplace_back(name);
    while (find->Next(name, 64) == ERROR_SUCCESS);
    return names;
}

// Turns a broadcast into the text the tests compare. The result is "arrival " or "removal "
// followed by drive letters for a volume broadcast, or by the interface class GUID otherwise.
// DBT_DEVNODES_CHANGED gives just "nodes changed".
std::string Describe(const notify::Broadcast& b) {
    const std::string what = b.event == notify::DBT_DEVICEARRIVAL          ? "arrival "
                             : b.event == notify::DBT_DEVICEREMOVECOMPLETE ? "removal "
                                                                           : "nodes changed";
    if (b.event == notify::DBT_DEVNODES_CHANGED) return what;
    if (b.deviceType == notify::DBT_DEVTYP_VOLUME) {
        std::string letters;
        // Each set bit i of unitMask names one letter: bit 4 gives "E:". Bits 4 and 5 together
        // give "E:F:".
        for (int i = 0; i < 26; ++i) {
            if (b.unitMask & (1u << i)) letters += std::string(1, char('A' + i)) + ":";
        }
        return what + letters;
    }
    return what + text::ToUtf8(b.interfaceClassGuid);
}

class SetupInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        WinError error = ERROR_SUCCESS;
        // The listener is opened in SetUp, and the test stops if that fails. Each later Received
        // reads from it.
        listener_ = notify::Listener::Open(error);
        ASSERT_TRUE(listener_) << "error " << error;
    }

    // The broadcasts that arrive until DBT_DEVNODES_CHANGED closes a change.
    std::vector<std::string> Received() {
        // Each poll drains every queued broadcast. Waiting stops once the last one seen is "nodes
        // changed", or after 5 s. Everything collected is returned, so a test can compare the
        // whole sequence of one change.
        std::vector<std::string> seen;
        WaitUntil(
            [&] {
                notify::Broadcast message;
                while (listener_->Receive(message)) seen.push_back(Describe(message));
                return !seen.empty() && seen.back() == "nodes changed";
            },
            5s);
        return seen;
    }

    bool LetterLinked(char letter) const {
        std::error_code ec;
        // A drive letter exists as the symlink dosdevices/<letter>: under the machine root. The
        // error_code makes a missing path give false instead of throwing.
        return fs::is_symlink(machine_.root() / "dosdevices" / (std::string(1, letter) + ":"), ec);
    }

    TempMachine machine_;
    std::unique_ptr<notify::Listener> listener_;
};

// Both scopes switch the node: the model has a single hardware profile.
class DisableInScope : public SetupInstallTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(DisableInScope, TakesTheVolumesAwayAndEnableBringsThemBack) {
    // Plugging the template gives the stick's volume the letter E:.
    PlugTemplate("usb-stick");
    const std::u16string volumeName = VolumeAt(u"E:\\");
    ASSERT_NE(volumeName, u"(none)");

    // Flags are seeded with 0xFFFF, so reading 0 proves ChangeState wrote them: disabling the
    // stick needs no restart.
    DWORD flags = 0xFFFF;
    ASSERT_EQ(ChangeState(kStickId, DICS_DISABLE, GetParam(), &flags), ERROR_SUCCESS);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(Problem(kStickId), CM_PROB_DISABLED);
    // Removal runs bottom up: the letter first, then the volume, disk and USB device interfaces. A
    // single "nodes changed" closes the change.
    EXPECT_EQ(Received(),
              (std::vector<std::string>{"removal E:", std::string("removal ") + kVolume,
                                        std::string("removal ") + kDisk,
                                        std::string("removal ") + kUsbDevice, "nodes changed"}));
    EXPECT_EQ(VolumeAt(u"E:\\"), u"(none)");
    EXPECT_EQ(volume::GetDriveType(u"E:\\"), volume::DRIVE_NO_ROOT_DIR);
    const std::vector<std::u16string> volumes = AllVolumes();
    // The volume is gone from enumeration as well, not merely unmounted.
    EXPECT_EQ(std::count(volumes.begin(), volumes.end(), volumeName), 0);
    EXPECT_FALSE(LetterLinked('e'));

    ASSERT_EQ(ChangeState(kStickId, DICS_ENABLE, GetParam()), ERROR_SUCCESS);
    EXPECT_EQ(Problem(kStickId), 0u);
    // Arrival runs top down, the reverse of removal, and ends with the letter.
    EXPECT_EQ(Received(), (std::vector<std::string>{
                              std::string("arrival ") + kUsbDevice, std::string("arrival ") + kDisk,
                              std::string("arrival ") + kVolume, "arrival E:", "nodes changed"}));
    // The same volume name comes back at E:, and the letter link is restored.
    EXPECT_EQ(VolumeAt(u"E:\\"), volumeName);
    EXPECT_TRUE(LetterLinked('e'));
}

INSTANTIATE_TEST_SUITE_P(Scopes, DisableInScope,
                         ::testing::Values(DICS_FLAG_GLOBAL, DICS_FLAG_CONFIGSPECIFIC));

TEST_F(SetupInstallTest, RepeatedChangeIsRecordedButBroadcastsNothing) {
    PlugTemplate("usb-stick");
    ASSERT_EQ(ChangeState(kDiskId, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC), ERROR_SUCCESS);
    // The first disable's broadcasts are drained, so anything still queued could only come from
    // the second call.
    Received();
    ASSERT_EQ(ChangeState(kDiskId, DICS_DISABLE, DICS_FLAG_GLOBAL), ERROR_SUCCESS);
    notify::Broadcast stray;
    // Receive does not wait here. If a broadcast is there, its description goes into the failure
    // message.
    EXPECT_FALSE(listener_->Receive(stray)) << Describe(stray);
    DEVINST disk = 0;
    ASSERT_EQ(CM_Locate_DevNode(disk, kDiskId), CR_SUCCESS);
    std::vector<model::PropertyChangeRow> changes;
    ASSERT_EQ(
        model::WithDb(false,
                      [&](sqlite3* db) { return model::ReadPropertyChanges(db, disk, changes); }),
        ERROR_SUCCESS);
    // Both changes are recorded in the order they were made, even though the second, global one
    // found the disk already disabled.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].scope, DICS_FLAG_CONFIGSPECIFIC);
    EXPECT_EQ(changes[1].scope, DICS_FLAG_GLOBAL);
    EXPECT_EQ(changes[1].stateChange, DICS_DISABLE);
}

// A node below a disabled one is off too: enabling the child alone brings nothing back.
TEST_F(SetupInstallTest, VolumesReturnOnlyWhenNoNodeAboveIsDisabled) {
    // The disk is disabled first and then the stick above it. Enabling the stick alone leaves the
    // disk disabled, so E: stays empty until the disk is enabled too.
    PlugTemplate("usb-stick");
    ASSERT_EQ(ChangeState(kDiskId, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC), ERROR_SUCCESS);
    ASSERT_EQ(ChangeState(kStickId, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC), ERROR_SUCCESS);
    ASSERT_EQ(ChangeState(kStickId, DICS_ENABLE, DICS_FLAG_CONFIGSPECIFIC), ERROR_SUCCESS);
    EXPECT_EQ(VolumeAt(u"E:\\"), u"(none)");
    ASSERT_EQ(ChangeState(kDiskId, DICS_ENABLE, DICS_FLAG_CONFIGSPECIFIC), ERROR_SUCCESS);
    EXPECT_NE(VolumeAt(u"E:\\"), u"(none)");
}

TEST_F(SetupInstallTest, LetterTakenWhileDisabledMovesToTheNextFreeOne) {
    PlugTemplate("usb-stick");
    const std::u16string first = VolumeAt(u"E:\\");
    ASSERT_EQ(ChangeState(kStickId, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC), ERROR_SUCCESS);
    // While the first stick is disabled, a second stick with another serial asks for E: and gets
    // it.
    devices::PlugOptions other;
    other.serial = "OTHER0001";
    other.letter = "E";
    PlugTemplate("usb-stick", other);
    const std::u16string second = VolumeAt(u"E:\\");
    ASSERT_NE(second, first);
    // The broadcasts so far are drained, so the next Received holds only those of the enable.
    Received();

    ASSERT_EQ(ChangeState(kStickId, DICS_ENABLE, DICS_FLAG_CONFIGSPECIFIC), ERROR_SUCCESS);
    // Index 3 is the letter broadcast, after the USB device, disk and volume arrivals. The first
    // stick's volume moves to F:, the next free letter, and the second stick keeps E:.
    EXPECT_EQ(Received().at(3), "arrival F:");
    EXPECT_EQ(VolumeAt(u"E:\\"), second);
    EXPECT_EQ(VolumeAt(u"F:\\"), first);
}

TEST_F(SetupInstallTest, UnplugOfADisabledStickRemovesItsContentFolder) {
    PlugTemplate("usb-stick");
    ASSERT_EQ(ChangeState(kStickId, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC), ERROR_SUCCESS);
    devices::Change change;
    std::string message;
    // Unplugging with KeptFiles::Wipe while the stick is disabled still empties the media folder.
    // A fresh plug afterwards mounts a volume at E: again.
    ASSERT_EQ(devices::Unplug(text::ToUtf8(kStickId), change, message, devices::KeptFiles::Wipe),
              ERROR_SUCCESS)
        << message;
    EXPECT_TRUE(fs::is_empty(machine_.root() / "media"));
    PlugTemplate("usb-stick");
    EXPECT_NE(VolumeAt(u"E:\\"), u"(none)");
}

// The node of the template that declares it (by the start of its instance id as the template
// file writes it), and the id of the other node whose change needs no restart.
struct RestartCase {
    const char* templateId;
    const char16_t* id;
    const char16_t* other;
};

class NeedsRestart : public SetupInstallTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(NeedsRestart, OnlyAChangeOfThatNodeSetsDiNeedRestart) {
    // The node whose id starts with templateId gets "needsRestart": true in the template text, and
    // that text is then plugged.
    PlugTemplateJson(WithNodeMembers(TemplateText("usb-stick"), GetParam().templateId,
                                     "\"needsRestart\": true"));
    struct Step {
        const char16_t* id;
        DWORD stateChange;
        DWORD flags;
    };
    // Disabling and enabling the marked node each set DI_NEEDRESTART. A second enable changes
    // nothing, so the flags are 0. Disabling the other node gives 0 as well.
    const Step steps[] = {{GetParam().id, DICS_DISABLE, DI_NEEDRESTART},
                          {GetParam().id, DICS_ENABLE, DI_NEEDRESTART},
                          {GetParam().id, DICS_ENABLE, 0},  // no change, nothing to restart
                          {GetParam().other, DICS_DISABLE, 0}};
    for (const Step& step : steps) {
        // Seeded with 0xFFFF, so even an expected 0 proves the flags were written.
        DWORD flags = 0xFFFF;
        ASSERT_EQ(ChangeState(step.id, step.stateChange, DICS_FLAG_CONFIGSPECIFIC, &flags),
                  ERROR_SUCCESS);
        EXPECT_EQ(flags, step.flags) << text::ToUtf8(step.id) << " " << step.stateChange;
    }
}

INSTANTIATE_TEST_SUITE_P(Nodes, NeedsRestart,
                         ::testing::Values(RestartCase{"USB\\\\", kStickId, kDiskId},
                                           RestartCase{"USBSTOR\\\\", kDiskId, kStickId}));

// The system disk and the nodes above it (its controller, the PCI root) cannot be switched
// off: the change is refused and the system's drive stays. A node beside them can.
TEST_F(SetupInstallTest, TheSystemDisksNodesAreNotDisableable) {
    // The system disk, its controller and the PCI root are refused with ERROR_NOT_DISABLEABLE. The
    // CD-ROM beside them is disabled successfully.
    const struct {
        const char16_t* id;
        WinError expected;
    } cases[] = {
        {u"SCSI\\DISK&VEN_SAMSUNG&PROD_SSD_860_EVO_500G\\4&2BD7F811&0&000000",
         ERROR_NOT_DISABLEABLE},
        {u"PCI\\VEN_8086&DEV_A352&SUBSYS_86941043&REV_10\\3&11583659&0&B8", ERROR_NOT_DISABLEABLE},
        {u"ACPI\\PNP0A08\\0", ERROR_NOT_DISABLEABLE},
        {u"SCSI\\CDROM&VEN_HL-DT-ST&PROD_DVD+-RW_GU90N\\4&2BD7F811&0&010000", ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::ToUtf8(c.id));
        EXPECT_EQ(ChangeState(c.id, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC), c.expected);
        // Checked after every case, the successful CD-ROM disable included: C: stays linked and
        // its Windows folder stays.
        EXPECT_TRUE(LetterLinked('c'));
        EXPECT_TRUE(fs::exists(machine_.driveC() / "Windows"));
    }
}

TEST_F(SetupInstallTest, MissingNodeAndBadParamsFail) {
    PlugTemplate("usb-stick");
    // An unknown id fails at open. The tree root opens but cannot be disabled.
    EXPECT_EQ(ChangeState(u"USB\\VID_DEAD&PID_BEEF\\0", DICS_DISABLE, DICS_FLAG_GLOBAL),
              ERROR_NO_SUCH_DEVINST);
    EXPECT_EQ(ChangeState(u"HTREE\\ROOT\\0", DICS_DISABLE, DICS_FLAG_GLOBAL),
              ERROR_NOT_DISABLEABLE);

    auto set = DeviceInfoSet::CreateDeviceInfoList();
    DeviceInfoData stick;
    ASSERT_EQ(set->OpenDeviceInfo(kStickId, stick), ERROR_SUCCESS);
    // Calling the installer before any params are stored fails with ERROR_NO_CLASSINSTALL_PARAMS.
    EXPECT_EQ(set->CallClassInstaller(DIF_PROPERTYCHANGE, stick), ERROR_NO_CLASSINSTALL_PARAMS);
    struct Case {
        DWORD headerSize, function, size, state, scope, profile;
        WinError expected;
    };
    // Each case breaks exactly one rule. A header size of 4 instead of 8 gives
    // ERROR_INVALID_USER_BUFFER. Another function code, a size of 16 instead of 20, state 4, scope
    // 4, or scope 2 with a nonzero profile each give ERROR_INVALID_PARAMETER.
    for (const Case& c :
         {Case{4, DIF_PROPERTYCHANGE, 20, DICS_DISABLE, 1, 0, ERROR_INVALID_USER_BUFFER},
          Case{8, 0x13, 20, DICS_DISABLE, 1, 0, ERROR_INVALID_PARAMETER},
          Case{8, DIF_PROPERTYCHANGE, 16, DICS_DISABLE, 1, 0, ERROR_INVALID_PARAMETER},
          Case{8, DIF_PROPERTYCHANGE, 20, 4, 1, 0, ERROR_INVALID_PARAMETER},
          Case{8, DIF_PROPERTYCHANGE, 20, DICS_DISABLE, 4, 0, ERROR_INVALID_PARAMETER},
          Case{8, DIF_PROPERTYCHANGE, 20, DICS_DISABLE, 2, 1, ERROR_INVALID_PARAMETER}}) {
        PropChangeParams params;
        params.classInstallHeader = {c.headerSize, c.function};
        params.stateChange = c.state;
        params.scope = c.scope;
        params.hwProfile = c.profile;
        EXPECT_EQ(set->SetClassInstallParams(stick, &params.classInstallHeader, c.size), c.expected)
            << c.headerSize << " " << c.function << " " << c.size << " " << c.state << " "
            << c.scope << " " << c.profile;
    }
    // None of the rejected calls stored params, so the installer still finds none.
    EXPECT_EQ(set->CallClassInstaller(DIF_PROPERTYCHANGE, stick), ERROR_NO_CLASSINSTALL_PARAMS);

    // Opened, then unplugged: the element stays, the change fails.
    PropChangeParams params;
    params.classInstallHeader.installFunction = DIF_PROPERTYCHANGE;
    params.stateChange = DICS_DISABLE;
    params.scope = DICS_FLAG_GLOBAL;
    ASSERT_EQ(set->SetClassInstallParams(stick, &params.classInstallHeader, sizeof params),
              ERROR_SUCCESS);
    devices::Change change;
    std::string message;
    // The params are stored before the unplug. The element stays in the set, but the installer
    // call and a fresh open both fail with ERROR_NO_SUCH_DEVINST.
    ASSERT_EQ(devices::Unplug(text::ToUtf8(kStickId), change, message), ERROR_SUCCESS);
    EXPECT_EQ(set->CallClassInstaller(DIF_PROPERTYCHANGE, stick), ERROR_NO_SUCH_DEVINST);
    DeviceInfoData again;
    EXPECT_EQ(set->OpenDeviceInfo(kStickId, again), ERROR_NO_SUCH_DEVINST);
}

}  // namespace
