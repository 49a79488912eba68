// `wardline driver set-volume-action --device-id NAME` against a driver served by the test, on
// a workstation with a stick plugged: the driver records the instance id a drive letter or the
// start of an id stands for; a name of no device is recorded as it is given (the driver keeps
// it for a volume yet to arrive), and a start shared by several devices is refused.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_device_fixture.h"
#include "platform/text.h"
#include "support/command.h"

namespace kavflt::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kStick[] = "USB\\VID_0781&PID_5567\\4C530001230423116293";
constexpr char kPrinter[] = "USB\\VID_03F0&PID_C42A\\PHBLM12345";

TEST_F(ServedDriver, DeviceIdNamesTheDeviceTheWayMachineVerbsDo) {
    const CommandResult plugged = Wardline({"machine", "plug", "usb-stick"});
    ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
    const auto filter = MountE();
    ASSERT_NE(filter, nullptr);

    struct Case {
        std::string name;
        int exitCode;
        std::string recorded;  // the device id the volume has afterwards
        std::string err;       // a part of what is said on stderr
    };
    const Case cases[] = {
        {"e:\\", 0, kStick, ""},
        {"usb\\vid_0781&pid_5567\\4c53", 0, kStick, ""},
        {"USB\\VID_1&PID_2\\7", 0, "USB\\VID_1&PID_2\\7",
         "note: no device USB\\VID_1&PID_2\\7 on this workstation; the driver records the name "
         "as it is given\n"},
        {"Q:", 0, "Q:", "note: no device Q: on this workstation"},
        {"usb\\vid_0", 1, "Q:",
         "wardline: set-volume-action: usb\\vid_0 is the start of the instance ids of 2 devices; "
         "give more of one:\n  " +
             std::string(kPrinter) + "\n  " + kStick + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult result =
            Wardline({"driver", "set-volume-action", "E:\\", "0x04", "--device-id", c.name});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        if (c.err.empty())
            EXPECT_EQ(result.err, "");
        else
            EXPECT_THAT(result.err, HasSubstr(c.err));
        EXPECT_EQ(filter->DeviceId(), std::optional(plat::text::ToUtf16(c.recorded)));
    }
}

}  // namespace
}  // namespace kavflt::testing
