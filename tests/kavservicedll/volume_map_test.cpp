// The volume map over devices plugged into a fresh workstation model: which mount paths belong
// to a hardware device, the system disk, the volume walk and the diagnostic dumps.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kavservicedll/kavfilter/user/usblight/UsbEnumerator.h"
#include "platform/setup.h"
#include "platform/sim/device_sim.h"
#include "platform/text.h"
#include "platform/volume.h"
#include "qor/util/VolumePathsInfo.h"
#include "support/devices.h"
#include "support/temp_machine.h"

using plat::text::ToUtf16;
using Paths = std::vector<std::u16string>;

namespace {

// Two nodes of the fresh workstation model that carry the internal storage;
// SystemDiskIsNeverHandedOut asks the map about both and expects no letters from either.
constexpr char16_t kSystemDisk[] =
    u"SCSI\\DISK&VEN_SAMSUNG&PROD_SSD_860_EVO_500G\\4&2BD7F811&0&000000";
constexpr char16_t kSataController[] =
    u"PCI\\VEN_8086&DEV_A352&SUBSYS_86941043&REV_10\\3&11583659&0&B8";

// The instance id of the first child of the node `instanceId`.
std::u16string FirstChildOf(const std::string& instanceId) {
    using namespace plat::setup;
    // 0 is only a starting value; CM_Locate_DevNode and CM_Get_Child fill the handles through
    // their first argument.
    DEVINST node = 0, child = 0;
    // If either lookup fails, a marker string is returned instead of an empty id, so the failure
    // shows by name in the caller's assertion messages.
    if (CM_Locate_DevNode(node, ToUtf16(instanceId)) != CR_SUCCESS ||
        CM_Get_Child(child, node) != CR_SUCCESS)
        return u"<no child>";
    // The buffer is zeroed and the result of CM_Get_Device_ID is not checked, so if the call
    // writes nothing the function yields an empty string.
    char16_t id[512] = {};
    CM_Get_Device_ID(child, id, 512);
    return id;
}

// Members are built in declaration order, so the temporary machine exists before the enumerator is
// constructed and is torn down after it.
class VolumeMapTest : public ::testing::Test {
protected:
    // A failed refresh is recorded with EXPECT rather than ASSERT, so the caller can still chain
    // its query onto the returned map; every query in these tests reads the snapshot that the last
    // Refresh built.
    usb_light::UsbEnumerator& Refreshed() {
        EXPECT_TRUE(map_.Refresh());
        return map_;
    }
    // true selects the device dump and false the volume dump; either is collected into one string
    // that the tests search for headings.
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

// One plugged template and the node asked for. GetVolumeLettersForHwDeviceInstanceId and
// GetAllVolumePaths must both return letters, and capacity is checked only when it is set.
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
    // PlugTemplate returns the change it made, whose instanceId is the top node of the plugged
    // device tree.
    const plat::devices::Change device = PlugTemplate(c.templateName);
    const std::u16string id =
        c.askChild ? FirstChildOf(device.instanceId) : ToUtf16(device.instanceId);
    // Seeded with a value that no expected capacity has, so a capacity that matches the
    // expectation can only have been written by the query.
    std::uint64_t capacity = 1;
    EXPECT_EQ(Refreshed().GetVolumeLettersForHwDeviceInstanceId(id, &capacity), c.letters);
    if (c.capacity) {
        EXPECT_EQ(capacity, *c.capacity);
    }
    // For these removable devices the unfiltered path walk must agree with the letters query.
    EXPECT_EQ(map_.GetAllVolumePaths(id), c.letters);
}

// The two-partition disk expects the sum of its partitions, 536870912000 + 463241543680 =
// 1000112455680 bytes, so a device with several volumes reports their total. The SD host and the
// card below it report the same 31914983424 bytes.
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
        PlugCase{"CdDriveThroughItsVolumeInterface", "usb-cdrom", true, {u"E:\\"}, std::nullopt},
        // Internal card readers: an SD host controller and a SCSI miniport reader.
        PlugCase{"SdHostController", "card-reader-sd", false, {u"E:\\"}, 31914983424u},
        PlugCase{"CardInTheSdHost", "card-reader-sd", true, {u"E:\\"}, 31914983424u},
        PlugCase{"ScsiAdapterCardReader", "card-reader-scsi", false, {u"E:\\"}, 15923150848u}),
    [](const auto& instance) { return std::string(instance.param.name); });

// The second stick gets its own serial, which gives it a distinct instance id, and the letter G:,
// so each device must answer only with the letter of its own volume.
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
    // Windows is on C:; the data partition D: is on the same disk, so it is a system disk path
    // as well, though no system folder lies on it.
    EXPECT_EQ(map_.SystemDiskPaths(), (Paths{u"C:\\", u"D:\\"}));
    // The disk and its SATA controller both lie above C: and D:. The letters query must give
    // neither of them anything, and the capacity written there is not checked.
    for (const std::u16string id : {kSystemDisk, kSataController}) {
        std::uint64_t capacity = 0;
        EXPECT_TRUE(map_.GetVolumeLettersForHwDeviceInstanceId(id, &capacity).empty());
        // Unfiltered, and with the controller's DVD drive, which the letters query skips.
        EXPECT_EQ(map_.GetAllVolumePaths(id), (Paths{u"C:\\", u"D:\\", u"X:\\"}));
    }
}

// A floppy drive asked for through its own node answers with the floppy volume at A: or B:
// that has the smallest device number, whichever drive that is.
struct FloppyCase {
    const char* name;
    const char* internalLetter;  // of the internal floppy drive, plugged second
    const char* usbLetter;       // of the USB floppy drive, plugged first; empty: none
    const char16_t* asked;       // the instance id asked for; empty: the USB drive's own
    Paths letters;
};

class FloppyTest : public VolumeMapTest, public ::testing::WithParamInterface<FloppyCase> {};

constexpr char16_t kInternalFloppy[] = u"FDC\\GENERIC_FLOPPY_DRIVE\\5&2E2B5E1&0&0";
constexpr char16_t kUsbFloppy[] = u"USBSTOR\\SFLOPPY&VEN_TEAC&PROD_FD-05PUB&REV_1026\\6&2A3B4C5D&0";

// The USB floppy is plugged before the internal one, so in the cases that have both, it is the one
// that holds device number 0.
TEST_P(FloppyTest, FloppyNodeYieldsTheFirstFloppyAtAOrB) {
    const FloppyCase& c = GetParam();
    std::u16string usbDevice;
    // An empty usbLetter skips the USB drive, and usbDevice then stays empty.
    if (*c.usbLetter) {
        plat::devices::PlugOptions usb;
        usb.letter = c.usbLetter;
        usbDevice = ToUtf16(PlugTemplate("floppy-usb", usb).instanceId);
    }
    plat::devices::PlugOptions internal;
    internal.letter = c.internalLetter;
    PlugTemplate("floppy-internal", internal);
    // An empty asked selects the instance id that PlugTemplate returned for the USB floppy, the
    // USB device itself. In the last case its volume at E: lies outside A: and B:, yet it is still
    // returned.
    const std::u16string asked = *c.asked ? std::u16string(c.asked) : usbDevice;
    EXPECT_EQ(Refreshed().GetVolumeLettersForHwDeviceInstanceId(asked), c.letters);
}

INSTANTIATE_TEST_SUITE_P(
    Drives, FloppyTest,
    ::testing::Values(
        FloppyCase{"InternalDriveAtA", "A", "", kInternalFloppy, {u"A:\\"}},
        // The USB drive holds device number 0, so it answers for the internal drive too.
        FloppyCase{"SmallestDeviceNumberWins", "A", "B", kInternalFloppy, {u"B:\\"}},
        FloppyCase{"UsbFloppyNodeLikewise", "A", "B", kUsbFloppy, {u"B:\\"}},
        FloppyCase{"NoFloppyAtAOrB", "F", "", kInternalFloppy, {}},
        // Asked for by its USB device, a floppy drive answers with its own volume.
        FloppyCase{"UsbDeviceAnswersWithItsOwnVolume", "A", "E", u"", {u"E:\\"}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Which controllers' volumes the map hands out: every SD host and PCMCIA controller, and SCSI
// adapters except the RAID and SAS controllers that hold internal disks.
struct ControllerCase {
    const char* name;
    // The full template text handed to PlugTemplateJson; controller is the node whose volumes are
    // asked for.
    std::string json;
    const char16_t* controller;
    Paths letters;
};

class ControllerTest : public VolumeMapTest,
                       public ::testing::WithParamInterface<ControllerCase> {};

TEST_P(ControllerTest, ControllerYieldsTheVolumesBelowItUnlessExcluded) {
    const ControllerCase& c = GetParam();
    const auto device = PlugTemplateJson(c.json);
    // The template must first mount E:, so an empty result below comes from excluding the
    // controller and not from a volume that never appeared.
    ASSERT_EQ(device.letters, std::vector<std::string>{"E:"});
    EXPECT_EQ(Refreshed().GetVolumeLettersForHwDeviceInstanceId(c.controller), c.letters);
    EXPECT_EQ(map_.GetAllVolumePaths(c.controller), c.letters);
}

constexpr char16_t kScsiReader[] =
    u"PCI\\VEN_10EC&DEV_5227&SUBSYS_05A41028&REV_01\\4&3B0C5D6E&0&00E2";
constexpr char16_t kCardBus[] = u"PCI\\VEN_1180&DEV_0476&SUBSYS_01C21028&REV_B6\\4&1F7A3C92&0&08F0";

// The card reader's SCSI adapter with another driver.
std::string ScsiReaderWithService(const std::string& service) {
    // Only the first occurrence of the exact text, spacing included, is replaced. If the template
    // no longer holds it, the EXPECT fails and the unchanged JSON is returned. The RTSPER case
    // replaces the service with itself.
    std::string json = TemplateText("card-reader-scsi");
    const std::string driver = "\"service\": \"RTSPER\"";
    const size_t at = json.find(driver);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
        json.replace(at, driver.size(), "\"service\": \"" + service + "\"");
    return json;
}

// The CardBus controller with a CompactFlash card in its slot.
std::string CardBusWithFlashCard() {
    // The tree runs from the controller through a PCMCIA IDE controller to the disk keyed "card",
    // which the volume names in its storage field. The volume's instance id ends in its offset
    // written in hex, 16384 being 0x4000.
    return R"({
  "name": "cardbus-flash", "type": 7, "summary": "CompactFlash card in a CardBus slot",
  "device": {
    "instanceId": "PCI\\VEN_1180&DEV_0476&SUBSYS_01C21028&REV_B6\\4&1F7A3C92&0&08F0",
    "class": "PCMCIA", "classGuid": "{4D36E977-E325-11CE-BFC1-08002BE10318}",
    "service": "pcmcia", "description": "Ricoh R/RL/5C476(II) or Compatible CardBus Controller",
    "children": [{
      "instanceId": "PCMCIA\\SANDISK-SDP-5F0A\\1", "class": "hdc",
      "classGuid": "{4D36E96A-E325-11CE-BFC1-08002BE10318}", "service": "pcmide",
      "description": "PCMCIA IDE/ATAPI Controller",
      "children": [{
        "key": "card", "instanceId": "IDE\\DISKSANDISK_SDCFB-64______________________VDE1.00_\\5&1A2B3C4D&0&0.0.0",
        "class": "DiskDrive", "classGuid": "{4D36E967-E325-11CE-BFC1-08002BE10318}",
        "service": "disk", "description": "Disk drive",
        "storage": {"kind": "disk", "product": "SanDisk SDCFB-64", "busType": 3, "removable": true},
        "interfaces": ["{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"]
      }]
    }]
  },
  "volumes": [{
    "storage": "card", "offset": 16384, "size": 64208896, "driveType": 2, "fileSystem": "FAT",
    "node": {
      "instanceId": "STORAGE\\Volume\\{%guid%}#0000000000004000", "class": "Volume",
      "classGuid": "{71A27CDD-812A-11D0-BEC7-08002BE2092F}", "service": "volume",
      "description": "Generic volume", "interfaces": ["{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}"]
    }
  }]
})";
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, ControllerTest,
    ::testing::Values(
        ControllerCase{
            "ScsiMiniportReader", ScsiReaderWithService("RTSPER"), kScsiReader, {u"E:\\"}},
        ControllerCase{"Symmpi", ScsiReaderWithService("symmpi"), kScsiReader, {}},
        ControllerCase{"LsiSas", ScsiReaderWithService("LSI_SAS"), kScsiReader, {}},
        ControllerCase{"IaStor", ScsiReaderWithService("iaStor"), kScsiReader, {}},
        ControllerCase{"IaStorV", ScsiReaderWithService("iaStorV"), kScsiReader, {}},
        // Services compare without regard to case.
        ControllerCase{"IaStorVUpperCase", ScsiReaderWithService("IASTORV"), kScsiReader, {}},
        // A name that only starts like an excluded one is not excluded.
        ControllerCase{"IaStorAc", ScsiReaderWithService("iaStorAC"), kScsiReader, {u"E:\\"}},
        ControllerCase{"PcmciaFlashCard", CardBusWithFlashCard(), kCardBus, {u"E:\\"}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// capacity is seeded with 7 and must come back as 0, so a miss overwrites the caller's value
// rather than leaving it as it was.
TEST_F(VolumeMapTest, UnknownDeviceYieldsNothing) {
    PlugTemplate("usb-stick");
    std::uint64_t capacity = 7;
    EXPECT_TRUE(Refreshed()
                    .GetVolumeLettersForHwDeviceInstanceId(u"USB\\VID_DEAD&PID_BEEF\\1", &capacity)
                    .empty());
    EXPECT_EQ(capacity, 0u);
    EXPECT_TRUE(map_.GetAllVolumePaths(u"USB\\VID_DEAD&PID_BEEF\\1").empty());
}

// Refresh takes a snapshot: queries made between refreshes keep answering from it even after the
// device has gone.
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
    // The dump runs on the new snapshot before the size check, so the check also shows that
    // dumping leaves the volume list as the refresh built it.
    std::ostringstream ignored;
    map_.DumpDevices(ignored);
    EXPECT_EQ(map_.volumes().size(), 3u);  // C:, D: and the empty DVD drive X:
}

// Device numbers count within a storage interface class. C: and D: share disk 0 and the stick is
// disk 1, while the DVD drive X: is CD-ROM 0 and the USB drive CD-ROM 1, matching their
// \Device\CdRom names.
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
        {u"D:\\", plat::volume::DRIVE_FIXED, plat::guids::GUID_DEVINTERFACE_DISK, 0,
         u"\\Device\\HarddiskVolume"},
        {u"X:\\", plat::volume::DRIVE_CDROM, plat::guids::GUID_DEVINTERFACE_CDROM, 0,
         u"\\Device\\CdRom0"},
        {u"E:\\", plat::volume::DRIVE_REMOVABLE, plat::guids::GUID_DEVINTERFACE_DISK, 1,
         u"\\Device\\HarddiskVolume"},
        {u"F:\\", plat::volume::DRIVE_CDROM, plat::guids::GUID_DEVINTERFACE_CDROM, 1,
         u"\\Device\\CdRom1"},
    };
    // The size check comes first, so that once each expected mount path is found below, no extra
    // volume can be left in the map.
    ASSERT_EQ(map_.volumes().size(), std::size(expected));
    for (const Expected& e : expected) {
        SCOPED_TRACE(plat::text::ToUtf8(e.mountPath));
        const usb_light::VolumeInfo* found = nullptr;
        for (const auto& [name, volume] : map_.volumes())
            if (volume.mountPath == e.mountPath) found = &volume;
        ASSERT_TRUE(found);
        // rfind with position 0 only tries a match at the start, so comparing the result with 0 is
        // a starts-with test; the same holds for the DOS name below.
        EXPECT_EQ(found->volumeName.rfind(u"\\\\?\\Volume{", 0), 0u);
        EXPECT_EQ(found->driveType, e.driveType);
        EXPECT_EQ(found->storInterfaceClass, e.storageClass);
        EXPECT_EQ(found->deviceNumber, e.deviceNumber);
        EXPECT_EQ(found->dosDeviceName.rfind(e.dosPrefix, 0), 0u);
    }
}

// For each entry, no earlier entry may be its parent, so a walk in list order meets children
// before the nodes above them.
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
    // The paths object starts with one stale entry; the exact comparison below shows that the walk
    // replaces the contents rather than appending to them.
    qor::VolumePathsInfo paths{u"stale"};
    ASSERT_EQ(qor::getVolumesPaths(paths), plat::ERROR_SUCCESS);
    // The machine's own C:, D: and X: come first, then the two partitions of the plugged disk.
    EXPECT_EQ(paths, (Paths{u"C:\\", u"D:\\", u"X:\\", u"E:\\", u"F:\\"}));
}

// Each heading is searched as a substring, so only part of a line is fixed. The stick's device
// number 1 and its 16008609792 bytes are the same values that the earlier tests expect.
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
    // The volume dump covers every volume, so it carries both the removable stick and the fixed
    // system disk, and the interface class printed in braces is that of a disk.
    const std::string volumes = Dump(false);
    for (const char* heading :
         {"Volume: \\\\?\\Volume{", "Device Number (index in interface): 1", "Drive Letter: C:\\",
          "Dos Device Name: \\Device\\", "DriveType: DRIVE_REMOVABLE", "DriveType: DRIVE_FIXED",
          "StorInterfaceClassGuid: {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}",
          "Total Bytes: 16008609792", "Free Bytes: "})
        EXPECT_NE(volumes.find(heading), std::string::npos) << heading;
}

}  // namespace
