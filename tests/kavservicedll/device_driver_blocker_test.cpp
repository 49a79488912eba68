// DeviceDriverBlocker against a workstation model: which mode enables, which passes of the
// class installer run, how a restart and a vanished device show in the result and in need
// reboot, and what changing only the children does.
#include "kavservicedll/devices/DeviceDriverBlocker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database_test_support.h"
#include "platform/model/devtree_store.h"
#include "platform/model/model.h"
#include "platform/setup.h"
#include "platform/sim/device_sim.h"
#include "platform/text.h"
#include "support/devices.h"

using namespace plat;
using namespace plat::setup;
using ::testing::ElementsAre;

namespace {

// Runs DeviceDriverBlocker against the simulated device tree. Each test plugs a template and calls
// ControlDeviceDriver, ChangeStatus or ChangeChildrenStatus. It then reads the node's problem code
// through the configuration manager and the class-installer passes recorded in the model database.
// The fixture's blocker writes to the test logger, and NewErrors keeps a cursor so each check sees
// only the ERROR lines since the previous check. The stick, its disk and its volume form a parent,
// child and grandchild chain that tells direct children from deeper ones.
constexpr char16_t kStickId[] = u"USB\\VID_0781&PID_5567\\4C530001230423116293";
// The disk is the stick's direct child, so a children-only change on the stick reaches it.
constexpr char16_t kDiskId[] =
    u"USBSTOR\\DISK&VEN_SanDisk&PROD_Cruzer_Blade&REV_1.00\\4C530001230423116293&0";
// The volume sits below the disk, two levels under the stick, so a children-only change on the
// stick must leave it untouched.
constexpr char16_t kVolumeNodeId[] =
    u"STORAGE\\Volume\\_??_USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#"
    u"4C530001230423116293&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// A composite device with two functions; `firstExtra` is added to the first one.
std::string Composite(const std::string& firstExtra) {
    // The raw strings are joined so that firstExtra lands just after the first child's opening
    // brace: it must be JSON members ending in a comma, such as "\"needsRestart\": true, ", or
    // empty for a plain first function.
    return R"({"name": "composite", "type": 1, "attach": "usb",
      "device": {"instanceId": "USB\\VID_1234&PID_0001\\SER1", "class": "USB",
        "classGuid": "{36FC9E60-C465-11CF-8056-444553540000}", "service": "usbccgp",
        "description": "USB Composite Device",
        "children": [
          {)" +
           firstExtra +
           R"("instanceId": "USB\\VID_1234&PID_0001&MI_00\\6&1&0&0000", "class": "Ports",
           "classGuid": "{4D36E978-E325-11CE-BFC1-08002BE10318}", "description": "Port A"},
          {"instanceId": "USB\\VID_1234&PID_0001&MI_01\\6&1&0&0001", "class": "Ports",
           "classGuid": "{4D36E978-E325-11CE-BFC1-08002BE10318}", "description": "Port B"}]}})";
}
// These ids must match the instanceId values in Composite, where each backslash appears doubled by
// JSON escaping.
constexpr char16_t kCompositeId[] = u"USB\\VID_1234&PID_0001\\SER1";
constexpr char16_t kFirstFunction[] = u"USB\\VID_1234&PID_0001&MI_00\\6&1&0&0000";
constexpr char16_t kSecondFunction[] = u"USB\\VID_1234&PID_0001&MI_01\\6&1&0&0001";

class DeviceDriverBlockerTest : public dbtest::DatabaseTest {
protected:
    bool Disabled(std::u16string_view id) {
        DEVINST node = 0;
        DWORD status = 0, problem = 0;
        EXPECT_EQ(CM_Locate_DevNode(node, id), CR_SUCCESS) << text::ToUtf8(id);
        EXPECT_EQ(CM_Get_DevNode_Status(status, problem, node), CR_SUCCESS);
        // Only CM_PROB_DISABLED counts as disabled; a node with any other problem code reads as
        // enabled.
        return problem == CM_PROB_DISABLED;
    }

    // The class-installer passes made on the node so far: "state/scope" each.
    std::vector<std::string> Passes(std::u16string_view id) {
        DEVINST node = 0;
        EXPECT_EQ(CM_Locate_DevNode(node, id), CR_SUCCESS);
        std::vector<model::PropertyChangeRow> rows;
        // Rows come back in the order the passes were made; each becomes "stateChange/scope", so
        // one recorded pass reads, for example, "1/2".
        EXPECT_EQ(
            model::WithDb(false,
                          [&](sqlite3* db) { return model::ReadPropertyChanges(db, node, rows); }),
            ERROR_SUCCESS);
        std::vector<std::string> passes;
        for (const auto& row : rows)
            passes.push_back(std::to_string(row.stateChange) + "/" + std::to_string(row.scope));
        return passes;
    }

    // The node's state set directly through Setup, as another tool would.
    void SetDisabled(std::u16string_view id, bool disabled) {
        auto set = DeviceInfoSet::CreateDeviceInfoList();
        DeviceInfoData element;
        ASSERT_EQ(set->OpenDeviceInfo(id, element), ERROR_SUCCESS);
        bool restart = false;
        // SetDisabled goes through the blocker's own ChangeStatus with enable set to !disabled,
        // and it ignores the restart flag.
        ASSERT_TRUE(blocker.ChangeStatus(*set, element, !disabled, restart));
    }

    // The ERROR messages logged since the last call.
    std::vector<std::string> NewErrors() {
        const std::vector<std::string> all = Messages("ERROR");
        // The min keeps the start iterator inside the vector if fewer messages exist than were
        // seen, giving an empty result instead of undefined behaviour.
        std::vector<std::string> fresh(all.begin() + std::min(seen_, all.size()), all.end());
        seen_ = all.size();
        return fresh;
    }

    DeviceDriverBlocker blocker{*logger};

private:
    size_t seen_ = 0;
};

struct ModeCase {
    RightWord right;
    bool enables;
};

class RightWordMode : public DeviceDriverBlockerTest,
                      public ::testing::WithParamInterface<ModeCase> {};

// Enabling passes the global scope before the configuration-specific one; disabling only the
// latter.
TEST_P(RightWordMode, DecidesTheStateAndThePasses) {
    PlugTemplate("usb-stick");
    // The disk starts in the state opposite to the expected one, so the call under test must
    // really change it.
    SetDisabled(kDiskId, GetParam().enables);
    // The count taken after SetDisabled excludes the passes it made, so made holds only those of
    // ControlDeviceDriver.
    const size_t before = Passes(kDiskId).size();
    bool needReboot = true;
    EXPECT_TRUE(blocker.ControlDeviceDriver(kDiskId, GetParam().right, false, needReboot));
    EXPECT_FALSE(needReboot);
    EXPECT_EQ(Disabled(kDiskId), !GetParam().enables);
    const std::vector<std::string> all = Passes(kDiskId);
    const std::vector<std::string> made(all.begin() + before, all.end());
    if (GetParam().enables)
        EXPECT_THAT(made, ElementsAre("1/1", "1/2"));
    else
        EXPECT_THAT(made, ElementsAre("2/2"));
    EXPECT_THAT(NewErrors(), ::testing::IsEmpty());
}

// The table gives the expected outcome for each word: 0x101, 0x001 and 0x301 leave the disk
// enabled; 0x100, 0x102, 0x000 and 0x1FF leave it disabled.
INSTANTIATE_TEST_SUITE_P(Words, RightWordMode,
                         ::testing::Values(ModeCase{0x101, true}, ModeCase{0x001, true},
                                           ModeCase{0x301, true}, ModeCase{0x100, false},
                                           ModeCase{0x102, false}, ModeCase{0x000, false},
                                           ModeCase{0x1FF, false}));

// A change Windows makes but that needs a restart shows in the result only.
TEST_F(DeviceDriverBlockerTest, ChangeThatNeedsARestartReturnsFalseWithoutNeedReboot) {
    PlugTemplateJson(
        WithNodeMembers(TemplateText("usb-stick"), "USBSTOR\\\\", "\"needsRestart\": true"));
    // The disk needs a restart, yet the Disabled check shows the state still follows the word;
    // only the return value reports the restart.
    for (const RightWord right : {RightWord{0x100}, RightWord{0x101}}) {
        bool needReboot = true;
        EXPECT_FALSE(blocker.ControlDeviceDriver(kDiskId, right, false, needReboot)) << right;
        EXPECT_FALSE(needReboot) << right;
        EXPECT_EQ(Disabled(kDiskId), right == 0x100);
    }
    EXPECT_THAT(NewErrors(), ::testing::IsEmpty());
}

TEST_F(DeviceDriverBlockerTest, VanishedDeviceNeedsAReboot) {
    // Nothing is plugged here, so the stick id names no node: both the whole-node and the
    // children-only form return false and set need reboot.
    for (const bool childrenOnly : {false, true}) {
        bool needReboot = false;
        EXPECT_FALSE(blocker.ControlDeviceDriver(kStickId, 0x100, childrenOnly, needReboot));
        EXPECT_TRUE(needReboot);
    }
}

// The change itself fails (the tree's root cannot be disabled): true, with need reboot.
TEST_F(DeviceDriverBlockerTest, FailedChangeSetsNeedRebootAndLogs) {
    bool needReboot = false;
    // The return is true even though the change failed; the failure shows only through needReboot
    // and the two logged errors.
    EXPECT_TRUE(blocker.ControlDeviceDriver(u"HTREE\\ROOT\\0", 0x100, false, needReboot));
    EXPECT_TRUE(needReboot);
    const std::string error = std::to_string(static_cast<int>(ERROR_NOT_DISABLEABLE));
    EXPECT_THAT(NewErrors(),
                ElementsAre("SetupDiSetClassInstallParams failed, error: " + error + ", bEnable: 0",
                            "DeviceDriverBlocker, failed to disable device, need reboot is: 0"));
    // Every message that starts with "SetupDi" must be attributed to ChangeStatus, the function
    // that makes the Setup calls.
    for (const dbtest::LogEntry& entry : Log()) {
        if (entry.message.rfind("SetupDi", 0) == 0) {
            EXPECT_EQ(entry.function, "DeviceDriverBlocker::ChangeStatus");
        }
    }
}

// An element whose node went away after it was opened: every pass fails and is logged, the
// global one of an enable with its own text.
TEST_F(DeviceDriverBlockerTest, ChangeStatusLogsEachFailedPass) {
    PlugTemplate("usb-stick");
    auto set = DeviceInfoSet::CreateDeviceInfoList();
    DeviceInfoData element;
    ASSERT_EQ(set->OpenDeviceInfo(kStickId, element), ERROR_SUCCESS);
    devices::Change change;
    std::string message;
    // The stick is unplugged after the element was opened, so the element now refers to a node
    // that no longer exists.
    ASSERT_EQ(devices::Unplug(text::ToUtf8(kStickId), change, message), ERROR_SUCCESS);
    const std::string error = std::to_string(static_cast<int>(ERROR_NO_SUCH_DEVINST));

    bool needReboot = true;
    EXPECT_FALSE(blocker.ChangeStatus(*set, element, false, needReboot));
    EXPECT_TRUE(needReboot);  // written only on success
    EXPECT_THAT(NewErrors(), ElementsAre("SetupDiSetClassInstallParams failed, error: " + error +
                                         ", bEnable: 0"));

    // An enable fails on each of its passes, logging one message per pass in the order shown, both
    // carrying bEnable: 1.
    EXPECT_FALSE(blocker.ChangeStatus(*set, element, true, needReboot));
    EXPECT_THAT(
        NewErrors(),
        ElementsAre("SetupDiCallClassInstaller failed, error: " + error + ", bEnable: 1",
                    "SetupDiSetClassInstallParams failed, error: " + error + ", bEnable: 1"));
}

TEST_F(DeviceDriverBlockerTest, ChildrenOnlyLeavesTheNodeItselfAlone) {
    PlugTemplate("usb-stick");
    bool needReboot = true;
    // With childrenOnly set, 0x100 disables the disk but makes no pass on the stick itself, as
    // Passes confirms.
    EXPECT_TRUE(blocker.ControlDeviceDriver(kStickId, 0x100, true, needReboot));
    EXPECT_FALSE(needReboot);
    EXPECT_FALSE(Disabled(kStickId));
    EXPECT_TRUE(Disabled(kDiskId));
    EXPECT_TRUE(Passes(kStickId).empty());
    EXPECT_FALSE(Disabled(kVolumeNodeId));  // a grandchild: not a direct child
    EXPECT_THAT(NewErrors(), ::testing::IsEmpty());

    EXPECT_TRUE(blocker.ControlDeviceDriver(kStickId, 0x101, true, needReboot));
    EXPECT_FALSE(Disabled(kDiskId));
}

TEST_F(DeviceDriverBlockerTest, ChildrenOnlyOfANodeWithoutChildren) {
    PlugTemplate("usb-stick");
    bool needReboot = true;
    // The volume has no children, so a children-only change succeeds without touching anything.
    EXPECT_TRUE(blocker.ControlDeviceDriver(kVolumeNodeId, 0x100, true, needReboot));
    EXPECT_FALSE(needReboot);
    EXPECT_FALSE(Disabled(kVolumeNodeId));
}

TEST_F(DeviceDriverBlockerTest, ChildThatNeedsARestartFailsTheChildrenChange) {
    PlugTemplateJson(
        WithNodeMembers(TemplateText("usb-stick"), "USBSTOR\\\\", "\"needsRestart\": true"));
    bool needReboot = false;
    // A child that needs a restart still ends up disabled; the call returns true but sets
    // needReboot and logs the children failure.
    EXPECT_TRUE(blocker.ControlDeviceDriver(kStickId, 0x102, true, needReboot));
    EXPECT_TRUE(needReboot);
    EXPECT_TRUE(Disabled(kDiskId));
    EXPECT_THAT(NewErrors(),
                ElementsAre("DeviceDriverBlocker, failed to change children status to disabled!"));

    // Enabling the same child fails the same way and logs the enabled variant of the message.
    EXPECT_TRUE(blocker.ControlDeviceDriver(kStickId, 0x101, true, needReboot));
    EXPECT_TRUE(needReboot);
    EXPECT_THAT(NewErrors(),
                ElementsAre("DeviceDriverBlocker, failed to change children status to enabled!"));
}

// Every child counts, not only the last one; excluded children are left as they are.
TEST_F(DeviceDriverBlockerTest, ChildrenChangeCountsEveryChildAndSkipsExcludedOnes) {
    PlugTemplateJson(Composite("\"needsRestart\": true, "));
    auto set = DeviceInfoSet::CreateDeviceInfoList();
    DeviceInfoData composite;
    ASSERT_EQ(set->OpenDeviceInfo(kCompositeId, composite), ERROR_SUCCESS);

    bool needReboot = true;
    // The result is false even though both functions end up disabled: every child is processed,
    // and the first one's restart alone makes the whole change fail.
    EXPECT_FALSE(blocker.ChangeChildrenStatus(composite, 0x100, {}, needReboot));
    EXPECT_TRUE(Disabled(kFirstFunction));
    EXPECT_TRUE(Disabled(kSecondFunction));

    // The one that needs a restart excluded, in another case: the rest succeeds.
    std::u16string excluded = kFirstFunction;
    // Lowering the first letter shows that the exclusion still matches an id written in different
    // case.
    excluded[0] = u'u';
    EXPECT_TRUE(blocker.ChangeChildrenStatus(composite, 0x101, {excluded}, needReboot));
    // With the restart-needing child skipped, every changed child succeeds, so needReboot is
    // cleared.
    EXPECT_FALSE(needReboot);
    // The excluded first function keeps its disabled state from the previous call.
    EXPECT_TRUE(Disabled(kFirstFunction));
    EXPECT_FALSE(Disabled(kSecondFunction));
}

}  // namespace
