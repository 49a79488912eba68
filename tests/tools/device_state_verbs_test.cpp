// `wardline machine enable|disable ID` run as a program: a disabled disk shows as disabled with
// its problem and without its letter, its drive is gone for other programs and comes back on
// enable; ids that name no node are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/command.h"
#include "support/temp_machine.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

// The id that a plain `plug usb-stick` gives the stick itself. The disable test checks that it
// stays started while its disk child is disabled.
constexpr char kStickId[] = "USB\\VID_0781&PID_5567\\4C530001230423116293";
// The disk node that hangs under the stick and carries the same serial with "&0" added. Disable
// and enable act on this node, not on the stick.
constexpr char kDiskId[] =
    "USBSTOR\\DISK&VEN_SanDisk&PROD_Cruzer_Blade&REV_1.00\\4C530001230423116293&0";

class DeviceStateVerbsTest : public ::testing::Test {
protected:
    // Every test starts with the stick plugged. The ASSERT ends the test at once if the plug
    // fails, so no later check runs against a machine without it.
    void SetUp() override {
        const CommandResult plugged = Wardline({"machine", "plug", "usb-stick"});
        ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
    }

    // Uses EXPECT rather than ASSERT, so the caller still gets the output to match against even
    // when the listing fails.
    std::string Devices() {
        const CommandResult listed = Wardline({"machine", "devices"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        return listed.out;
    }

    // fs::exists follows the e: link. A link whose target is gone therefore reads as no drive, and
    // the error_code overload gives false instead of throwing.
    bool DriveE() const {
        std::error_code ec;
        return fs::exists(machine_.root() / "dosdevices" / "e:", ec);
    }

    TempMachine machine_;
};

TEST_F(DeviceStateVerbsTest, DisableTakesTheDriveAwayAndEnableBringsItBack) {
    const CommandResult disabled = Wardline({"machine", "disable", kDiskId});
    ASSERT_EQ(disabled.exitCode, 0) << disabled.err;
    EXPECT_EQ(disabled.out, std::string("disabled ") + kDiskId + "\n");
    std::string listed = Devices();
    EXPECT_THAT(listed, HasSubstr(std::string(kDiskId) +
                                  "  class=DiskDrive service=disk disabled problem 22\n"));
    EXPECT_THAT(listed, HasSubstr(std::string(kStickId) + "  class=USB service=USBSTOR started\n"));
    // The leading space matches only a letter at the end of a listing line, as in the Volume line
    // checked after enable.
    EXPECT_THAT(listed, Not(HasSubstr(" E:")));
    EXPECT_FALSE(DriveE());

    const CommandResult enabled = Wardline({"machine", "enable", kDiskId});
    ASSERT_EQ(enabled.exitCode, 0) << enabled.err;
    EXPECT_EQ(enabled.out, std::string("enabled ") + kDiskId + "\n");
    listed = Devices();
    EXPECT_THAT(listed,
                HasSubstr(std::string(kDiskId) + "  class=DiskDrive service=disk started\n"));
    EXPECT_THAT(listed, HasSubstr("class=Volume service=volume started E:\n"));
    EXPECT_TRUE(DriveE());
}

// Two ids that name no node and the tree's root node. Each expected message stops before the error
// text, so only its fixed start is checked.
TEST_F(DeviceStateVerbsTest, RefusesWhatItCannotChange) {
    struct Case {
        const char* verb;
        const char* id;
        const char* err;
    };
    for (const Case& c :
         {Case{"disable", "USB\\VID_DEAD&PID_BEEF\\0",
               "wardline: no device USB\\VID_DEAD&PID_BEEF\\0 on this workstation: "},
          Case{"enable", "nothing", "wardline: no device nothing on this workstation: "},
          Case{"disable", "HTREE\\ROOT\\0", "wardline: cannot disable HTREE\\ROOT\\0: error "}}) {
        const CommandResult result = Wardline({"machine", c.verb, c.id});
        EXPECT_EQ(result.exitCode, 1) << c.verb << " " << c.id;
        EXPECT_THAT(result.err, HasSubstr(c.err));
    }
    // None of the refusals touched the plugged disk, so its drive is still there.
    EXPECT_TRUE(DriveE());
}

}  // namespace
