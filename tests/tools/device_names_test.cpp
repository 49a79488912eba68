// How the verbs that take a device understand its name, run as programs against a workstation
// with two sticks of one model and a composite device plugged: the whole instance id in any
// case, the first characters of it, a drive letter in its three spellings; a start shared by
// both sticks, a letter with no volume and a name of nothing are refused with the cause and where
// to look. Each verb maps a letter to the node it acts on: unplug the plugged device, disable and
// enable the disk (whose volume keeps its letter while it is disabled), otp make the USB device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/certificates.h"
#include "support/command.h"
#include "support/temp_machine.h"

using ::testing::HasSubstr;

namespace {

constexpr char kStickE[] = "USB\\VID_0781&PID_5567\\4C530001230423116293";
constexpr char kStickF[] = "USB\\VID_0781&PID_5567\\4C530001230423119999";
constexpr char kDiskF[] =
    "USBSTOR\\DISK&VEN_SanDisk&PROD_Cruzer_Blade&REV_1.00\\4C530001230423119999&0";
constexpr char kComposite[] = "USB\\VID_04E8&PID_689E\\RF8M33XYZ12";
constexpr char kSystemDisk[] = "SCSI\\DISK&VEN_SAMSUNG&PROD_SSD_860_EVO_500G\\4&2BD7F811&0&000000";
constexpr char kListHint[] =
    "; 'wardline machine devices' lists the devices and their drive letters\n";

class DeviceNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* serial : {"4C530001230423116293", "4C530001230423119999"}) {
            const CommandResult plugged =
                Wardline({"machine", "plug", "usb-stick", "--serial", serial});
            ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
        }
        // Its storage is on its first interface, USB\VID_04E8&PID_689E&MI_00\..., as drive G:.
        const CommandResult composite = Wardline({"machine", "plug", "usb-composite-storage"});
        ASSERT_EQ(composite.exitCode, 0) << composite.err;
        ASSERT_TRUE(MakeCertificate(certificate_, "/O=Kestrova/CN=Wardline Admin"));
    }

    // The device otp make took `name` for, or its refusal.
    CommandResult MakeCode(const std::string& name) {
        return Wardline({"otp", "make", "--device", name, "--hours", "2", "--certificate",
                         certificate_.string(), "--json"});
    }

    TempMachine machine_;
    std::filesystem::path certificate_ = machine_.root().parent_path() / "admin.pem";
};

TEST_F(DeviceNamesTest, ANameStandsForOneDeviceOrIsRefusedWithTheCause) {
    struct Case {
        const char* what;
        std::string name;
        std::string device;  // empty when refused
        std::string err;     // the refusal after the verb's name
    };
    const Case cases[] = {
        {"whole id", kStickE, kStickE, ""},
        {"whole id in lower case", "usb\\vid_0781&pid_5567\\4c530001230423119999", kStickF, ""},
        {"start in lower case", "usb\\vid_0781&pid_5567\\4c530001230423116", kStickE, ""},
        {"letter", "F", kStickF, ""},
        {"letter and colon", "e:", kStickE, ""},
        {"letter, colon and backslash", "F:\\", kStickF, ""},
        // The interfaces of a composite device are not devices of their own here.
        {"letter of a composite device's storage", "g", kComposite, ""},
        {"start of a composite device", "usb\\vid_04e8", kComposite, ""},
        {"start of both", "usb\\vid_0781", "",
         "usb\\vid_0781 is the start of the instance ids of 2 devices; give more of "
         "one:\n  " +
             std::string(kStickE) + "\n  " + kStickF + "\n"},
        {"name of nothing", "USB\\VID_DEAD", "",
         "no device USB\\VID_DEAD on this workstation: give an instance id, its first "
         "characters or a drive letter" +
             std::string(kListHint)},
        {"letter of no volume", "Q:", "",
         "no volume has the drive letter Q:" + std::string(kListHint)},
        {"letter of no USB device", "c:\\", "",
         "drive C: is not on a USB device (it is on " + std::string(kSystemDisk) + ")" + kListHint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandResult made = MakeCode(c.name);
        if (c.device.empty()) {
            EXPECT_EQ(made.exitCode, 1);
            EXPECT_EQ(made.err, "wardline: otp make: " + c.err);
            EXPECT_EQ(made.out, "");
            continue;
        }
        ASSERT_EQ(made.exitCode, 0) << made.err;
        EXPECT_EQ(nlohmann::json::parse(made.out).at("for"), c.device);
    }
}

TEST_F(DeviceNamesTest, EachVerbTakesTheNodeItActsOnForALetter) {
    struct Step {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
    };
    const Step steps[] = {
        // A disabled disk's volume is out of the volume table; its letter still finds it.
        {{"machine", "disable", "f:"}, 0, "disabled " + std::string(kDiskF) + "\n", ""},
        {{"machine", "enable", "F"}, 0, "enabled " + std::string(kDiskF) + "\n", ""},
        {{"machine", "unplug", "C:"},
         1,
         "",
         "wardline: drive C: is not on a plugged device (it is on " + std::string(kSystemDisk) +
             ")" + kListHint},
        {{"machine", "unplug", "usb\\vid_0781&pid_5567\\"},
         1,
         "",
         "wardline: usb\\vid_0781&pid_5567\\ is the start of the instance ids of 2 devices; give "
         "more of one:\n  " +
             std::string(kStickE) + "\n  " + kStickF + "\n"},
        // Only plugged devices are looked among: the keyboard is built in.
        {{"machine", "unplug", "acpi\\pnp03"},
         1,
         "",
         "wardline: no device acpi\\pnp03 is plugged: give an instance id, its first characters "
         "or a drive letter" +
             std::string(kListHint)},
        {{"machine", "unplug", "E:\\"}, 0, "unplugged " + std::string(kStickE) + "\n", ""},
        // With one stick left its shorter start is enough.
        {{"machine", "unplug", "usb\\vid_0781"}, 0, "unplugged " + std::string(kStickF) + "\n", ""},
        {{"machine", "disable", "E"},
         1,
         "",
         "wardline: no volume has the drive letter E:" + std::string(kListHint)},
    };
    for (const Step& step : steps) {
        std::string joined;
        for (const auto& arg : step.args) joined += " " + arg;
        SCOPED_TRACE(joined);
        const CommandResult result = Wardline(step.args);
        EXPECT_EQ(result.exitCode, step.exitCode);
        EXPECT_EQ(result.out, step.out);
        EXPECT_EQ(result.err, step.err);
    }
}

}  // namespace
