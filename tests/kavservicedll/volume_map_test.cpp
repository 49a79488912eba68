// The volume map over devices plugged into a fresh workstation model: which mount paths belong
// to a hardware device, the system disk, the volume walk and the diagnostic dumps.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kavservicedll/kavfilter/user/usblight/UsbEnumerator.h"
#include "platform/device_sim.h"
#include "platform/setup.h"
#include "platform/text.h"
#include "platform/volume.h"
#include "qor/util/VolumePathsInfo.h"
#include "support/devices.h"
#include "support/temp_machine.h"

using plat::text::ToUtf16;
using Paths = std::vector<std::u16string>;

namespace {

constexpr char16_t kSystemDisk[] =
    u"SCSI\\DISK&VEN_SAMSUNG&PROD_SSD_860_EVO_500G\\4&2BD7F811&0&000000";
constexpr char16_t kSataController[] =
    u"PCI\\VEN_8086&DEV_A352&SUBSYS_86941043&REV_10\\3&11583659&0&B8";

// The instance id of the first child of the node `instanceId`.
std::u16string FirstChildOf(const std::string& instanceId) {
    using namespace plat::setup;
    DEVINST node = 0, child = 0;
    if (CM_Locate_DevNode(node, ToUtf16(instanceId)) != CR_SUCCESS ||
        CM_Get_Child(child, node) != CR_SUCCESS)
        return u"<no child>";
    char16_t id[512] = {};
    CM_Get_Device_ID(child, id, 512);
    return id;
}

class VolumeMapTest : public ::testing::Test {
protected:
    usb_light::UsbEnumerator& Refreshed() {
        EXPECT_TRUE(map_.Refresh());
        return map_;
    }
    std::string Dump(bool devices) {
        std::ostringstream out;
        if (devices)
            map_.DumpDevices(out);
        else
            map_.DumpVolumes(out);
        return out.str();
    }

    TempMachine machine_;
    usb_light::UsbEnumerator map_;
};

struct PlugCase {
    const char* name;
    const char* templateName;
    bool askChild;  // ask for the top node's first child instead of the top node
    Paths letters;
    std::optional<std::uint64_t> capacity;
};

class DeviceLettersTest : public VolumeMapTest, public ::testing::WithParamInterface<PlugCase> {};

TEST_P(DeviceLettersTest, DeviceYieldsItsMountPaths) {
    const PlugCase& c = GetParam();
    const plat::devices::Change device = PlugTemplate(c.templateName);
    const std::u16string id =
        c.askChild ? FirstChildOf(device.instanceId) : ToUtf16(device.instanceId);
    std::uint64_t capacity = 1;
    EXPECT_EQ(Refreshed().GetVolumeLettersForHwDeviceInstanceId(id, &capacity), c.letters);
    if (c.capacity) {
        EXPECT_EQ(capacity, *c.capacity);
    }
    EXPECT_EQ(map_.GetAllVolumePaths(id), c.letters);
}

INSTANTIATE_TEST_SUITE_P(
    Plugged, DeviceLettersTest,
    ::testing::Values(
        PlugCase{"StickByUsbDevice", "usb-stick", false, {u"E:\\"}, 16008609792u},
        PlugCase{"StickByUsbstorChild", "usb-stick", true, {u"E:\\"}, std::nullopt},
        PlugCase{"TwoPartitionDisk",
                 "usb-disk-2part",
                 false,
                 {u"E:\\", u"F:\\"},
                 536870912000u + 463241543680u},
        PlugCase{"CdDriveByUsbDevice", "usb-cdrom", false, {u"E:\\"}, std::nullopt},
        PlugCase{"CdDriveThroughItsVolumeInterface", "usb-cdrom", true, {u"E:\\"}, std::nullopt}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(VolumeMapTest, TwoSticksKeepTheirOwnLetters) {
    plat::devices::PlugOptions second;
    second.serial = "AA0000000000000000B2";
    second.letter = "G";
    const auto first = PlugTemplate("usb-stick");
    const auto other = PlugTemplate("usb-stick", second);
    Refreshed();
    EXPECT_EQ(map_.GetVolumeLettersForHwDeviceInstanceId(ToUtf16(first.instanceId)),
              Paths{u"E:\\"});
    EXPECT_EQ(map_.GetVolumeLettersForHwDeviceInstanceId(ToUtf16(other.instanceId)),
              Paths{u"G:\\"});
}

TEST_F(VolumeMapTest, SystemDiskIsNeverHandedOut) {
    PlugTemplate("usb-stick");
    Refreshed();
    EXPECT_EQ(map_.SystemDiskPaths(), Paths{u"C:\\"});
    for (const std::u16string id : {kSystemDisk, kSataController}) {
        std::uint64_t capacity = 0;
        EXPECT_TRUE(map_.GetVolumeLettersForHwDeviceInstanceId(id, &capacity).empty());
        // Unfiltered, and with the controller's DVD drive, which the letters query skips.
        EXPECT_EQ(map_.GetAllVolumePaths(id), (Paths{u"C:\\", u"D:\\"}));
    }
}

TEST_F(VolumeMapTest, UnknownDeviceYieldsNothing) {
    PlugTemplate("usb-stick");
    std::uint64_t capacity = 7;
    EXPECT_TRUE(Refreshed()
                    .GetVolumeLettersForHwDeviceInstanceId(u"USB\\VID_DEAD&PID_BEEF\\1", &capacity)
                    .empty());
    EXPECT_EQ(capacity, 0u);
    EXPECT_TRUE(map_.GetAllVolumePaths(u"USB\\VID_DEAD&PID_BEEF\\1").empty());
}

TEST_F(VolumeMapTest, UnpluggedDeviceLeavesTheNextSnapshot) {
    const auto stick = PlugTemplate("usb-stick");
    Refreshed();
    plat::devices::Change change;
    std::string message;
    ASSERT_EQ(plat::devices::Unplug(stick.instanceId, change, message), plat::ERROR_SUCCESS)
        << message;
    // The old snapshot still answers; the next one no longer knows the device.
    EXPECT_EQ(map_.GetVolumeLettersForHwDeviceInstanceId(ToUtf16(stick.instanceId)),
              Paths{u"E:\\"});
    EXPECT_TRUE(
        Refreshed().GetVolumeLettersForHwDeviceInstanceId(ToUtf16(stick.instanceId)).empty());
    std::ostringstream ignored;
    map_.DumpDevices(ignored);
    EXPECT_EQ(map_.volumes().size(), 2u);  // C: and the empty DVD drive D:
}

TEST_F(VolumeMapTest, VolumeMapDescribesEachDrive) {
    PlugTemplate("usb-stick");
    PlugTemplate("usb-cdrom");
    Refreshed();
    struct Expected {
        std::u16string mountPath;
        plat::DWORD driveType;
        plat::GUID storageClass;
        std::int32_t deviceNumber;
        std::u16string dosPrefix;
    };
    const Expected expected[] = {
        {u"C:\\", plat::volume::DRIVE_FIXED, plat::guids::GUID_DEVINTERFACE_DISK, 0,
         u"\\Device\\HarddiskVolume"},
        {u"D:\\", plat::volume::DRIVE_CDROM, plat::guids::GUID_DEVINTERFACE_CDROM, 0,
         u"\\Device\\CdRom0"},
        {u"E:\\", plat::volume::DRIVE_REMOVABLE, plat::guids::GUID_DEVINTERFACE_DISK, 1,
         u"\\Device\\HarddiskVolume"},
        {u"F:\\", plat::volume::DRIVE_CDROM, plat::guids::GUID_DEVINTERFACE_CDROM, 1,
         u"\\Device\\CdRom1"},
    };
    ASSERT_EQ(map_.volumes().size(), std::size(expected));
    for (const Expected& e : expected) {
        SCOPED_TRACE(plat::text::ToUtf8(e.mountPath));
        const usb_light::VolumeInfo* found = nullptr;
        for (const auto& [name, volume] : map_.volumes())
            if (volume.mountPath == e.mountPath) found = &volume;
        ASSERT_TRUE(found);
        EXPECT_EQ(found->volumeName.rfind(u"\\\\?\\Volume{", 0), 0u);
        EXPECT_EQ(found->driveType, e.driveType);
        EXPECT_EQ(found->storInterfaceClass, e.storageClass);
        EXPECT_EQ(found->deviceNumber, e.deviceNumber);
        EXPECT_EQ(found->dosDeviceName.rfind(e.dosPrefix, 0), 0u);
    }
}

TEST_F(VolumeMapTest, DeeperEntriesComeBeforeTheirParents) {
    PlugTemplate("usb-cdrom");
    PlugTemplate("usb-stick");
    const auto& entries = Refreshed().hardwareEntries();
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(entries[j].devInst, entries[i].parent) << "entry " << i << " after parent";
}

TEST_F(VolumeMapTest, VolumeWalkListsEveryMountedVolume) {
    PlugTemplate("usb-disk-2part");
    qor::VolumePathsInfo paths{u"stale"};
    ASSERT_EQ(qor::getVolumesPaths(paths), plat::ERROR_SUCCESS);
    EXPECT_EQ(paths, (Paths{u"C:\\", u"D:\\", u"E:\\", u"F:\\"}));
}

TEST_F(VolumeMapTest, DumpsCarryTheirHeadings) {
    PlugTemplate("usb-stick");
    Refreshed();
    const std::string devices = Dump(true);
    for (const char* heading :
         {"DevInst: ", "DevInstParent: ", "PDOName: ", "(class=USB)",
          "Connectivity Subtree:", "(DevInstId: USBSTOR\\DISK&VEN_SanDisk", "VID: 0x", "PID: 0x",
          "USBSTOR:", "Vendor Name: SanDisk", "Product Name: Cruzer Blade",
          "VOLUME: ", "InterfaceClassGuid: ", "(iface=GUID_DEVINTERFACE_VOLUME)",
          "Interface Flags: The device is active.", "Drive Letter: E:\\"})
        EXPECT_NE(devices.find(heading), std::string::npos) << heading;
    const std::string volumes = Dump(false);
    for (const char* heading :
         {"Volume: \\\\?\\Volume{", "Device Number (index in interface): 1", "Drive Letter: C:\\",
          "Dos Device Name: \\Device\\", "DriveType: DRIVE_REMOVABLE", "DriveType: DRIVE_FIXED",
          "StorInterfaceClassGuid: {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}",
          "Total Bytes: 16008609792", "Free Bytes: "})
        EXPECT_NE(volumes.find(heading), std::string::npos) << heading;
}

}  // namespace
