// The standard parse and the property readers against a workstation's device tree, with a
// stick plugged in through the wardline tool.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "platform/setup.h"
#include "present_nodes.h"
#include "support/command.h"
#include "support/temp_machine.h"

namespace {

namespace setup = plat::setup;

class ParsedDevice final : public DeviceObject {
public:
    DeviceType GetDeviceType() const override { return device_type::kUsbStorage; }
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord) override { return true; }
    bool IsDeviceOfClass() const override { return GetService() == "USBSTOR"; }
};

class DeviceTreeParseTest : public testing::Test {
protected:
    // Plugs a stick; its instance id.
    std::string Plug(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"machine", "plug", "usb-stick"};
        args.insert(args.end(), options.begin(), options.end());
        const CommandResult result = Wardline(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out.substr(0, result.out.find('\n'));
    }

    // Every present node, and the element of the one whose instance id is `id`.
    bool Find(const std::string& id, setup::DeviceInfoData& element) {
        return FindPresentNode(
            set_, [&](const std::string& instanceId) { return instanceId == id; }, element);
    }

    TempMachine machine_;
    std::unique_ptr<setup::DeviceInfoSet> set_;
};

TEST_F(DeviceTreeParseTest, APluggedStickParsesToItsIdentityAndNames) {
    const std::string id = Plug({});
    ASSERT_EQ(id, "USB\\VID_0781&PID_5567\\4C530001230423116293");
    setup::DeviceInfoData element;
    ASSERT_TRUE(Find(id, element));

    ParsedDevice device;
    ASSERT_TRUE(device.ParseDeviceInfo(*set_, element));
    EXPECT_EQ(device.GetDevInst(), element.devInst);
    EXPECT_EQ(device.GetDeviceId(), id);
    EXPECT_EQ(device.GetVid(), 0x0781u);
    EXPECT_EQ(device.GetPid(), 0x5567u);
    EXPECT_EQ(device.GetSerialNo(), "4C530001230423116293");
    EXPECT_EQ(device.GetHardwareId(), "USB\\VID_0781&PID_5567&REV_0100");
    EXPECT_EQ(device.GetDescription(), "USB Mass Storage Device");
    EXPECT_EQ(device.GetEnumerator(), "USB");
    EXPECT_EQ(device.GetClass(), "USB");
    EXPECT_EQ(device.GetService(), "USBSTOR");
    // From the disk child's id, before the name database is asked.
    EXPECT_EQ(device.GetVendorName(), "SanDisk");
    EXPECT_EQ(device.GetProductName(), "Cruzer_Blade");

    std::string bus;
    EXPECT_TRUE(DeviceObject::DetermineParentBus(device.GetDevInst(), bus));
    EXPECT_EQ(bus, "USB");  // below the root hub
    EXPECT_TRUE(device.IsOnUsbBus());
}

TEST_F(DeviceTreeParseTest, APortGeneratedSerialLeavesTheVendorIdAsIdentity) {
    const std::string id = Plug({"--vid", "1234", "--pid", "0000", "--serial", "6&2A1B3C4D&0&2"});
    setup::DeviceInfoData element;
    ASSERT_TRUE(Find(id, element));
    ParsedDevice device;
    // No product id and no serial: the hardware id's revision stands in.
    ASSERT_TRUE(device.ParseDeviceInfo(*set_, element));
    EXPECT_EQ(device.GetVid(), 0x1234u);
    EXPECT_EQ(device.GetPid(), 0u);
    EXPECT_EQ(device.GetSerialNo(), "REV_0100");
}

TEST_F(DeviceTreeParseTest, ANodeOfAnotherClassOrWithoutIdentityIsRefused) {
    const std::string stick = Plug({"--vid", "0", "--serial", "6&2A1B3C4D&0&2"});
    setup::DeviceInfoData element;
    ASSERT_TRUE(Find(stick, element));
    ParsedDevice device;
    EXPECT_FALSE(device.ParseDeviceInfo(*set_, element));  // vendor 0, pid 5567, no serial

    ASSERT_TRUE(Find("ACPI\\PNP0303\\4&1BD7F811&0", element));
    ParsedDevice keyboard;
    EXPECT_FALSE(keyboard.ParseDeviceInfo(*set_, element));
    EXPECT_EQ(keyboard.GetService(), "i8042prt");  // read before the class decided
}

TEST_F(DeviceTreeParseTest, LongTextsAreReadWholeAndNonTextsNotAtAll) {
    const std::string stick = Plug({});
    // The disk's hardware ids take more than 256 bytes; its volume's instance id more than
    // 128 characters.
    setup::DeviceInfoData disk;
    ASSERT_TRUE(
        Find("USBSTOR\\DISK&VEN_SanDisk&PROD_Cruzer_Blade&REV_1.00\\"
             "4C530001230423116293&0",
             disk));
    std::string text;
    EXPECT_TRUE(ReadDeviceProperty(*set_, disk, setup::SPDRP_HARDWAREID, text));
    EXPECT_EQ(text, "USBSTOR\\DiskSanDisk_Cruzer_Blade____1.00");
    EXPECT_TRUE(ReadDeviceProperty(*set_, disk, setup::SPDRP_FRIENDLYNAME, text));
    EXPECT_EQ(text, "SanDisk Cruzer Blade USB Device");
    EXPECT_FALSE(ReadDeviceProperty(*set_, disk, setup::SPDRP_CAPABILITIES, text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(ReadDeviceProperty(*set_, disk, setup::SPDRP_LOCATION_INFORMATION, text));

    const std::string volume =
        "STORAGE\\Volume\\_??_USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#"
        "4C530001230423116293&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    ASSERT_GT(volume.size(), 128u);
    setup::DeviceInfoData element;
    EXPECT_TRUE(Find(volume, element));
}

}  // namespace
