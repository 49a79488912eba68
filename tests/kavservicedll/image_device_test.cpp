// Webcams and cameras: which elements of plugged templates the class recognizes, what it reads
// from them, and a right applied to a webcam switching its device node through Setup.
#include "kavservicedll/devices/classes/ImageDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "filter_client_support.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "platform/setup.h"
#include "platform/text.h"
#include "present_nodes.h"
#include "support/command.h"
#include "support/devices.h"
#include "support/temp_machine.h"

namespace {

namespace setup = plat::setup;
using namespace std::chrono_literals;

struct ElementCase {
    const char* what;
    const char* templateName;
    const char* vid;  // "" for the template's own
    const char* pid;
    const char* idStart;  // the element: the first present node whose instance id starts so
    bool webcamFactory;
    bool recognized;
    DeviceType type;
    std::uint32_t expectedVid;
    std::uint32_t expectedPid;
    const char* serial;
    const char* productName;
};

void PrintTo(const ElementCase& c, std::ostream* out) {
    *out << c.what;
}

class ImageDeviceTest : public testing::Test {
protected:
    // Every present node, and the element of the first whose instance id starts with `idStart`.
    bool Find(const std::string& idStart, setup::DeviceInfoData& element) {
        return FindPresentNode(
            set_, [&](const std::string& id) { return id.rfind(idStart, 0) == 0; }, element);
    }

    TempMachine machine_;
    std::unique_ptr<setup::DeviceInfoSet> set_;
};

class ImageElementTest : public ImageDeviceTest, public testing::WithParamInterface<ElementCase> {};

TEST_P(ImageElementTest, RecognizesImageDevicesByTheirDriver) {
    const ElementCase& c = GetParam();
    plat::devices::PlugOptions options;
    options.vid = c.vid;
    options.pid = c.pid;
    PlugTemplate(c.templateName, options);
    setup::DeviceInfoData element;
    ASSERT_TRUE(Find(c.idStart, element)) << c.idStart;

    const std::unique_ptr<DeviceObject> device =
        c.webcamFactory ? MakeWebcamDevice() : MakeCameraDevice();
    const DeviceType preset = device->GetDeviceType();
    EXPECT_EQ(preset, c.webcamFactory ? device_type::kWebcam : device_type::kDigitalCamera);
    ASSERT_EQ(device->ParseDeviceInfo(*set_, element), c.recognized);
    if (!c.recognized) return;
    EXPECT_EQ(device->GetDeviceType(), c.type);
    EXPECT_EQ(device->GetControlMode(), ControlMode::Driver);
    EXPECT_EQ(device->GetVid(), c.expectedVid);
    EXPECT_EQ(device->GetPid(), c.expectedPid);
    EXPECT_EQ(device->GetSerialNo(), c.serial);
    EXPECT_EQ(device->GetProductName(), c.productName);
    EXPECT_FALSE(device->GetVendorName().empty());
    EXPECT_EQ(plat::text::ToUtf8(plat::GuidToString(device->GetClassGuid())),
              "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");
}

constexpr char kWebcamVideo[] = "USB\\VID_046D&PID_082D&MI_00\\";
constexpr char kWebcamAudio[] = "USB\\VID_046D&PID_082D&MI_02\\";
constexpr char kCanon[] = "USB\\VID_04A9&PID_32D9\\";
constexpr char kCanonSerial[] = "6B4A0F2E91C84D17A3B5E6C0D2F18A9B";

INSTANTIATE_TEST_SUITE_P(
    Templates, ImageElementTest,
    testing::Values(
        // The video function of a composite webcam; its serial is the port-made id's last part.
        ElementCase{"WebcamVideo", "webcam", "", "", kWebcamVideo, true, true, device_type::kWebcam,
                    0x046D, 0x082D, "0000", "HD Pro Webcam C920"},
        ElementCase{"WebcamVideoFromTheCameraFactory", "webcam", "", "", kWebcamVideo, false, true,
                    device_type::kWebcam, 0x046D, 0x082D, "0000", "HD Pro Webcam C920"},
        ElementCase{"Camera", "camera-ptp", "", "", kCanon, false, true,
                    device_type::kDigitalCamera, 0x04A9, 0x32D9, kCanonSerial, "Canon EOS 2000D"},
        ElementCase{"CameraFromTheWebcamFactory", "camera-ptp", "", "", kCanon, true, true,
                    device_type::kDigitalCamera, 0x04A9, 0x32D9, kCanonSerial, "Canon EOS 2000D"},
        ElementCase{"Scanner", "scanner-usb", "", "", "USB\\VID_04B8&PID_013D\\", false, true,
                    device_type::kDigitalCamera, 0x04B8, 0x013D, "583556323030303132",
                    "EPSON Perfection V39"},
        ElementCase{"WebcamCompositeParent", "webcam", "", "", "USB\\VID_046D&PID_082D\\", true,
                    false, 0, 0, 0, "", ""},
        ElementCase{"WebcamMicrophone", "webcam", "", "", kWebcamAudio, true, false, 0, 0, 0, "",
                    ""},
        // Apple phones and tablets show a still-image function; they are not cameras.
        ElementCase{"AppleImageFunction", "camera-ptp", "05AC", "129A", "USB\\VID_05AC&PID_129A\\",
                    false, false, 0, 0, 0, "", ""},
        ElementCase{"AppleCamera", "camera-ptp", "05AC", "1290", "USB\\VID_05AC&PID_1290\\", false,
                    true, device_type::kDigitalCamera, 0x05AC, 0x1290, kCanonSerial,
                    "Canon EOS 2000D"}),
    [](const testing::TestParamInfo<ElementCase>& param) { return param.param.what; });

// A webcam is blocked by switching its node off and allowed by switching it on again.
TEST_F(ImageDeviceTest, RightSwitchesTheWebcamNode) {
    PlugTemplate("webcam");
    setup::DeviceInfoData element;
    ASSERT_TRUE(Find(kWebcamVideo, element));
    const std::unique_ptr<DeviceObject> webcam = MakeWebcamDevice();
    ASSERT_TRUE(webcam->ParseDeviceInfo(*set_, element));
    const std::u16string node = plat::text::ToUtf16(webcam->GetDeviceId());

    EXPECT_TRUE(webcam->ChangeDeviceStatus(MakeRightWord(DeviceMode::Blocked, true, false)));
    EXPECT_TRUE(WaitUntil([&] { return filtertest::NodeDisabled(node); }, 10s));
    EXPECT_TRUE(webcam->ChangeDeviceStatus(MakeRightWord(DeviceMode::Allowed, true, false)));
    EXPECT_TRUE(WaitUntil([&] { return !filtertest::NodeDisabled(node); }, 10s));
    // The allowed request keeps looking for volumes a webcam never has; it ends here.
    KavFilter::Instance().Close();
}

}  // namespace
