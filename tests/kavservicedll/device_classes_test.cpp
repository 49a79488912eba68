// Every device template of the simulator, plugged into a fresh workstation and walked the way
// enumeration walks it: each node of the template is offered to the device classes registered
// for its setup class, in their candidate order, and the first that parses and recognises it
// takes it. What the classes take of each template is exactly the device it stands for, with
// its class, type, identity and enforcement; the reject templates are taken by none.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/devices/DeviceClassRegistry.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "kavservicedll/devices/classes/BlackBerryDevice.h"
#include "kavservicedll/devices/classes/BluetoothDevice.h"
#include "kavservicedll/devices/classes/FireWireStorageDevice.h"
#include "kavservicedll/devices/classes/FloppyDevice.h"
#include "kavservicedll/devices/classes/ImageDevice.h"
#include "kavservicedll/devices/classes/InfraredDevice.h"
#include "kavservicedll/devices/classes/InternalCardReaderDevice.h"
#include "kavservicedll/devices/classes/InternalCdRomDevice.h"
#include "kavservicedll/devices/classes/MtdCardReaderDevice.h"
#include "kavservicedll/devices/classes/NetDevice.h"
#include "kavservicedll/devices/classes/PcmciaDevice.h"
#include "kavservicedll/devices/classes/PortDevice.h"
#include "kavservicedll/devices/classes/PrinterDevice.h"
#include "kavservicedll/devices/classes/SataControllerDevice.h"
#include "kavservicedll/devices/classes/ScsiAdapterDevice.h"
#include "kavservicedll/devices/classes/SmartCardReaderDevice.h"
#include "kavservicedll/devices/classes/SonyEricssonPhoneDevice.h"
#include "kavservicedll/devices/classes/SymbianPhoneDevice.h"
#include "kavservicedll/devices/classes/TeensyDevice.h"
#include "kavservicedll/devices/classes/UsbMassStorageDevice.h"
#include "kavservicedll/devices/classes/WindowsCeDevice.h"
#include "kavservicedll/devices/classes/WpdDevice.h"
#include "kavservicedll/devices/classes/ZipDriveDevice.h"
#include "platform/guid.h"
#include "platform/setup.h"
#include "support/devices.h"
#include "support/temp_machine.h"

namespace {

namespace setup = plat::setup;

std::string ClassName(const std::type_index& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string result = status == 0 ? name : type.name();
    std::free(name);
    return result;
}

// One device a class took: its class and what it tells of the device.
struct Taken {
    std::type_index cls;
    DeviceType type;
    std::uint32_t vid;
    std::uint32_t pid;
    // The serial number; '#' stands for the eight hexadecimal digits a plug makes up, '@' for
    // this computer's identifier.
    std::string serial;
    ControlMode control;
};

std::string Describe(const Taken& t) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04X:%04X", t.vid, t.pid);
    return ClassName(t.cls) + " type " + std::to_string(t.type) + " " + ids + " serial " +
           t.serial + " control " + std::to_string(static_cast<int>(t.control));
}

std::regex SerialPattern(const std::string& expected, const std::string& computer) {
    std::string pattern;
    for (const char c : expected) {
        if (c == '#') {
            pattern += "[0-9A-F]{8}";
        } else if (c == '@') {
            pattern += std::regex_replace(computer, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
        } else if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos) {
            pattern += std::string("\\") + c;
        } else {
            pattern += c;
        }
    }
    return std::regex(pattern);
}

bool Matches(const Taken& expected, const Taken& actual, const std::string& computer) {
    return expected.cls == actual.cls && expected.type == actual.type &&
           expected.vid == actual.vid && expected.pid == actual.pid &&
           expected.control == actual.control &&
           std::regex_match(actual.serial, SerialPattern(expected.serial, computer));
}

std::set<std::string> PresentIds() {
    plat::WinError error = 0;
    const auto set = setup::DeviceInfoSet::GetClassDevs(
        u"", setup::DIGCF_ALLCLASSES | setup::DIGCF_PRESENT, error);
    std::set<std::string> ids;
    setup::DeviceInfoData element;
    for (plat::DWORD i = 0; set && set->EnumDeviceInfo(i, element) == plat::ERROR_SUCCESS; ++i) {
        std::string id;
        ReadDeviceInstanceId(*set, element, id);
        ids.insert(id);
    }
    return ids;
}

// What the registry's classes take of the nodes that are present now and were not before.
std::vector<Taken> TakenOfNewNodes(const std::set<std::string>& before) {
    plat::WinError error = 0;
    const auto set = setup::DeviceInfoSet::GetClassDevs(
        u"", setup::DIGCF_ALLCLASSES | setup::DIGCF_PRESENT, error);
    EXPECT_TRUE(set) << error;
    std::vector<Taken> taken;
    setup::DeviceInfoData element;
    for (plat::DWORD i = 0; set && set->EnumDeviceInfo(i, element) == plat::ERROR_SUCCESS; ++i) {
        std::string id;
        ReadDeviceInstanceId(*set, element, id);
        plat::GUID classGuid{};
        if (before.count(id) || !plat::GuidFromString(element.classGuid, classGuid)) continue;
        for (auto& candidate : DeviceClassRegistry::Instance().CreateCandidates(classGuid)) {
            if (!candidate->ParseDeviceInfo(*set, element) || !candidate->IsDeviceOfClass())
                continue;
            const DeviceObject& device = *candidate;
            taken.push_back({typeid(device), device.GetDeviceType(), device.GetVid(),
                             device.GetPid(), device.GetSerialNo(), device.GetControlMode()});
            break;
        }
    }
    return taken;
}

struct TemplateCase {
    const char* name;
    std::vector<Taken> devices;  // in the order Setup lists the template's nodes
};

class DeviceClassesTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        TempMachine machine;
        ApplicationSettings::Instance().ComputeComputerIdentifier();
    }

    // Plugs a template (or template text) into a fresh workstation and checks that the classes
    // take exactly `expected` of its nodes.
    static void ExpectTaken(const std::function<void()>& plug, const std::vector<Taken>& expected) {
        TempMachine machine;
        const std::set<std::string> before = PresentIds();
        plug();
        const std::vector<Taken> taken = TakenOfNewNodes(before);
        const std::string computer = ApplicationSettings::Instance().ComputerIdentifier();
        std::string found;
        for (const Taken& t : taken) found += "\n  " + Describe(t);
        ASSERT_EQ(taken.size(), expected.size()) << "taken:" << found;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_TRUE(Matches(expected[i], taken[i], computer))
                << "expected " << Describe(expected[i]) << "\ntaken:" << found;
        }
    }
};

constexpr ControlMode kVolume = ControlMode::VolumeFilter;
constexpr ControlMode kNode = ControlMode::Driver;
constexpr ControlMode kNodeThenVolume = ControlMode::DriverThenVolumeFilter;

template <typename Class>
std::type_index Of() {
    return typeid(Class);
}

TEST_F(DeviceClassesTest, EveryTemplateIsTakenByTheClassMeantForIt) {
    const TemplateCase cases[] = {
        {"blackberry",  // the RIM function; its port-made serial gives way to the device's
         {{Of<BlackBerryDevice>(), 19, 0x0FCA, 0x8004, "2A6F9C31D4E58B07F1A23C4D5E6F708192A3B4C5",
           kNode}}},
        {"bluetooth-radio",  // the radio function, not the profiles below it
         {{Of<BluetoothDevice>(), 17, 0x0B05, 0x17CB, "5CF37096DD4B", kNode}}},
        {"camera-ptp",
         {{Of<ImageDevice>(), 2, 0x04A9, 0x32D9, "6B4A0F2E91C84D17A3B5E6C0D2F18A9B", kNode}}},
        {"card-reader-mtd",
         {{Of<MtdCardReaderDevice>(), 12, 0x1180, 0x0852, "4&1F7A3C92&0&1BF0", kVolume}}},
        {"card-reader-scsi",
         {{Of<ScsiAdapterDevice>(), 13, 0x10EC, 0x5227, "4&3B0C5D6E&0&00E2", kVolume}}},
        {"card-reader-sd",
         {{Of<InternalCardReaderDevice>(), 6, 0x1217, 0x8621, "07A81028_01_4_2C1A8E7F_0_00E1",
           kVolume}}},
        {"cdrom-ide",
         {{Of<InternalCdRomDevice>(), 10, 0, 0,
           "CDROMHL-DT-ST_DVDRAM_GH24NSB0_LN01_5_2F8C1E3A_0_1.0.0_@", kNodeThenVolume}}},
        {"cdrom-sata",
         {{Of<InternalCdRomDevice>(), 10, 0, 0,
           "CDROM&VEN_TSSTCORP&PROD_CDDVDW_SH-224DB4_2BD7F811_0_020000_@", kNodeThenVolume}}},
        {"firewire-disk",
         {{Of<FireWireStorageDevice>(), 8, 0, 0, "SBP2_0001D2000050A1B3", kVolume}}},
        {"floppy-internal", {{Of<FloppyDevice>(), 11, 0, 0, "FDC_5_2E2B5E1_0_0", kVolume}}},
        {"floppy-usb", {{Of<UsbMassStorageDevice>(), 1, 0x0644, 0, "REV_0100", kVolume}}},
        {"infrared", {{Of<InfraredDevice>(), 30, 0x066F, 0x4200, "ST4200A10035", kNode}}},
        {"ipad",
         {{Of<UsbMassStorageDevice>(), 23, 0x05AC, 0x12AB,
           "5A1B2C3D4E5F60718293A4B5C6D7E8F901234567", kNode}}},
        // Without Apple's driver the iPhone is its portable-device function.
        {"iphone-wpd",
         {{Of<WpdDevice>(), 22, 0x05AC, 0x12A8, "3D4E5F60718293A4B5C6D7E8F9012345A6B7C8D9",
           kNode}}},
        // Under Apple's driver its portable-device function is no device of its own.
        {"iphone",
         {{Of<UsbMassStorageDevice>(), 22, 0x05AC, 0x12A8,
           "0C8F2E1A7B3D4C5E6F708192A3B4C5D6E7F80912", kNode}}},
        {"ipod",
         {{Of<UsbMassStorageDevice>(), 24, 0x05AC, 0x129E,
           "9F8E7D6C5B4A39281706F5E4D3C2B1A098765432", kNode}}},
        {"parallel-port", {{Of<PortDevice>(), 31, 0, 0, "COM_ACPI_PNP0401_4_25EE97C0_0_@", kNode}}},
        {"pcmcia-controller",
         {{Of<PcmciaDevice>(), 7, 0x1180, 0x0476, "4&1F7A3C92&0&08F0_@", kVolume}}},
        // The phone, its modem (a network device on the USB bus) and its memory card (USB
        // storage, named by its interface number twice, its parent driver being no composite
        // driver).
        {"phone-sony-ericsson",
         {{Of<SonyEricssonPhoneDevice>(), 15, 0x0FCE, 0xD016, "35462001234567", kNode},
          {Of<NetDevice>(), 34, 0x0FCE, 0xD016, "0001", kNode},
          {Of<UsbMassStorageDevice>(), 1, 0x0FCE, 0xD016, "0004_0004", kVolume}}},
        {"phone-symbian",
         {{Of<SymbianPhoneDevice>(), 5, 0x0421, 0x0070, "356789012345678", kNode}}},
        {"phone-wince", {{Of<WindowsCeDevice>(), 3, 0x0BB4, 0x0B0A, "HT96XKV01234", kNode}}},
        // The MTP function, named by its composite parent's serial number.
        {"phone-wpd", {{Of<WpdDevice>(), 14, 0x04E8, 0x6860, "R58M42ABCDE", kNode}}},
        // The print queue below USB printing support; its serial is its place below the port.
        {"printer-usb", {{Of<PrinterDevice>(), 16, 0, 0, "PRN_7_#_0_USB002", kNode}}},
        {"reject-cdrom-scsi-unlisted", {}},
        {"reject-usb-composite-no-disk", {}},
        {"reject-usb-hub", {}},
        {"reject-virtual-net", {}},
        {"sata-controller",
         {{Of<SataControllerDevice>(), 25, 0x1B21, 0x0612, "4&3A5E7C91&0&00E4", kVolume}}},
        {"scanner-usb", {{Of<ImageDevice>(), 2, 0x04B8, 0x013D, "583556323030303132", kNode}}},
        {"serial-port", {{Of<PortDevice>(), 21, 0, 0, "COM_ACPI_PNP0501_1_@", kNode}}},
        {"smartcard-reader",
         {{Of<SmartCardReaderDevice>(), 13, 0x04E6, 0x5116, "53311836201547", kNode}}},
        // The HID collection without a function driver, not the USB input device above it.
        {"teensy", {{Of<TeensyDevice>(), 26, 0x16C0, 0x0478, "0000", kNode}}},
        {"usb-cdrom", {{Of<UsbMassStorageDevice>(), 1, 0x152E, 0x2571, "KZ8E4FA5512", kVolume}}},
        {"usb-composite-cardreader",
         {{Of<UsbMassStorageDevice>(), 1, 0x04D9, 0x2011, "20120501030900000", kVolume},
          {Of<UsbMassStorageDevice>(), 1, 0x04D9, 0x2011, "20120501030900000_0001", kVolume}}},
        // The storage function, and the debug bridge: WinUSB under the Android class is one of
        // the programmable boards' setup classes, and is taken as such.
        {"usb-composite-storage",
         {{Of<UsbMassStorageDevice>(), 1, 0x04E8, 0x689E, "RF8M33XYZ12_0000", kVolume},
          {Of<TeensyDevice>(), 26, 0x04E8, 0x689E, "RF8M33XYZ12", kNode}}},
        {"usb-disk-2part",
         {{Of<UsbMassStorageDevice>(), 1, 0x1058, 0x25A2, "575837314137384B38393536", kVolume}}},
        {"usb-modem", {{Of<NetDevice>(), 34, 0x0BAF, 0x0303, "0000001", kNode}}},
        {"usb-network-adapter", {{Of<NetDevice>(), 34, 0x18D1, 0x4EE3, "8A7X0BCDE", kNode}}},
        {"usb-serial-adapter", {{Of<PortDevice>(), 21, 0x067B, 0x2303, "COM_067B_2303_@", kNode}}},
        {"usb-stick-u3",
         {{Of<UsbMassStorageDevice>(), 1, 0x0781, 0x5406, "0774910A61C1A4C2", kVolume}}},
        {"usb-stick",
         {{Of<UsbMassStorageDevice>(), 1, 0x0781, 0x5567, "4C530001230423116293", kVolume}}},
        {"webcam", {{Of<ImageDevice>(), 20, 0x046D, 0x082D, "0000", kNode}}},
        // A PCI adapter's instance part is its slot: this computer's identifier names it.
        {"wifi-pcie", {{Of<NetDevice>(), 18, 0x8086, 0x2526, "@", kNode}}},
        {"wifi-usb", {{Of<NetDevice>(), 34, 0x2357, 0x0120, "00E04C0001", kNode}}},
        // The vendor's port driver is no port driver the port class knows: the disk behind the
        // port is the device.
        {"zip-drive", {{Of<ZipDriveDevice>(), 9, 0, 0, "IomegaZIP_100D6A9", kVolume}}},
    };
    std::set<std::string> covered;
    for (const TemplateCase& c : cases) {
        SCOPED_TRACE(c.name);
        covered.insert(c.name);
        ExpectTaken([&] { PlugTemplate(c.name); }, c.devices);
    }
    // A template added later needs its row here.
    std::set<std::string> installed;
    for (const auto& entry : std::filesystem::directory_iterator(BinDir() / "devices"))
        if (entry.path().extension() == ".json") installed.insert(entry.path().stem().string());
    EXPECT_EQ(covered, installed);
}

std::string Edited(const std::string& name, const std::string& from, const std::string& to) {
    std::string json = TemplateText(name);
    const size_t at = json.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) json.replace(at, from.size(), to);
    return json;
}

TEST_F(DeviceClassesTest, VariantsOfTemplatesAreTakenByTheirRules) {
    const struct {
        const char* what;
        std::string json;
        std::vector<Taken> devices;
    } cases[] = {
        // Behind the standard parallel port driver the port class comes first among the ports'
        // classes and takes the port: the ZIP drive's class never sees its disk.
        {"ZipDriveOnTheStandardParallelPort",
         Edited("zip-drive", R"("service": "oxpciepp")", R"("service": "Parport")"),
         {{Of<PortDevice>(), 31, 0, 0,
           "COM_PCI_VEN_1415_DEV_C118_SUBSYS_00001415_REV_00_4_1E0F6B2A_0_00E5_@", kNode}}},
        // On a SATA port a drive of an unlisted maker counts with the burning filter.
        {"SataDriveWithTheBurningFilter",
         WithNodeMembers(TemplateText("reject-cdrom-scsi-unlisted"), "SCSI\\\\CDROM",
                         R"("lowerFilters": ["imapi"])"),
         {{Of<InternalCdRomDevice>(), 10, 0, 0,
           "CDROM&VEN_PIONEER&PROD_BD-RW_BDR-209D4_2BD7F811_0_030000_@", kNodeThenVolume}}},
        // A virtual adapter with a wireless medium: no vendor in its id, its class names it.
        {"VirtualWirelessAdapter",
         Edited("reject-virtual-net", R"("mediaSubType": 1)", R"("mediaSubType": 2)"),
         {{Of<NetDevice>(), 18, 0, 0, "Net_0000", kNode}}},
        // A card reader whose smart card reader node has a disk below it is filtered by volume.
        {"SmartCardReaderWithADisk",
         WithNodeMembers(TemplateText("smartcard-reader"), "USB\\\\VID_%vid%",
                         R"("children": [{"instanceId": "USBSTOR\\DISK&VEN_X&PROD_Y\\1",
                            "class": "DiskDrive",
                            "classGuid": "{4D36E967-E325-11CE-BFC1-08002BE10318}",
                            "service": "disk", "description": "Disk drive"}])"),
         {{Of<SmartCardReaderDevice>(), 13, 0x04E6, 0x5116, "53311836201547", kVolume}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectTaken([&] { PlugTemplateJson(c.json); }, c.devices);
    }
}

// The default workstation's own devices: its SATA controller (whose disk is the system's),
// optical drive, WiFi card and printer; its wired adapter, keyboard and hubs are no devices of
// any class.
TEST_F(DeviceClassesTest, TheWorkstationsBuiltInDevices) {
    TempMachine machine;
    const std::vector<Taken> taken = TakenOfNewNodes({});
    const std::vector<Taken> expected = {
        {Of<SataControllerDevice>(), 25, 0x8086, 0xA352, "3&11583659&0&B8", kVolume},
        {Of<InternalCdRomDevice>(), 10, 0, 0,
         "CDROM&VEN_HL-DT-ST&PROD_DVD+-RW_GU90N4_2BD7F811_0_010000_@", kNodeThenVolume},
        {Of<NetDevice>(), 18, 0x8086, 0x2723, "@", kNode},
        {Of<PrinterDevice>(), 16, 0, 0, "PRN_7_2C2A5B4D_0_USB001", kNode},
    };
    ASSERT_EQ(taken.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(
            Matches(expected[i], taken[i], ApplicationSettings::Instance().ComputerIdentifier()))
            << Describe(taken[i]);
}

}  // namespace
