// The device-class registry: which classes try a Setup element and in what order, which class
// rebuilds a stored device, and the set of present devices it builds for enumeration, over a
// workstation with devices plugged in.
#include "kavservicedll/devices/DeviceClassRegistry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kavservicedll/devices/DeviceProperties.h"
#include "kavservicedll/devices/classes/DeviceClassFactories.h"
#include "kavservicedll/devices/classes/UsbMassStorageDevice.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/guid.h"
#include "platform/setup.h"
#include "platform/text.h"
#include "support/devices.h"
#include "support/temp_machine.h"

namespace {

using namespace device_classes;
using plat::GUID;
using ::testing::ElementsAreArray;

// Parses a braced GUID text. A text that fails to parse fails the current test through EXPECT but
// still returns the GUID as the parse left it, so the calling test goes on and reports its later
// mismatches as well.
GUID Guid(const char16_t* text) {
    GUID guid;
    EXPECT_TRUE(plat::GuidFromString(text, guid)) << plat::text::ToUtf8(text);
    return guid;
}

// Turns a GUID back into UTF-8 text so that gtest matchers compare and print readable strings; the
// expected lists below are written in the form this returns.
std::string Text(const GUID& guid) {
    return plat::text::ToUtf8(plat::GuidToString(guid));
}

// Factories by the class and preset they stand for, so that a failure names them.
std::string FactoryName(const DeviceClassFactory* factory) {
    // Keyed by each factory object's address, so the two presets of one class (the image and SCSI
    // adapter pairs) get names of their own; the map is built once, on the first call.
    static const std::map<const DeviceClassFactory*, std::string> names = {
        {&kBlackBerryDevice, "BlackBerryDevice"},
        {&kBluetoothDevice, "BluetoothDevice"},
        {&kFireWireStorageDevice, "FireWireStorageDevice"},
        {&kFloppyDevice, "FloppyDevice"},
        {&kImageDeviceCamera, "ImageDevice camera"},
        {&kImageDeviceWebcam, "ImageDevice webcam"},
        {&kInfraredDevice, "InfraredDevice"},
        {&kInternalCardReaderDevice, "InternalCardReaderDevice"},
        {&kInternalCdRomDevice, "InternalCdRomDevice"},
        {&kMtdCardReaderDevice, "MtdCardReaderDevice"},
        {&kNetDevice, "NetDevice"},
        {&kPcmciaDevice, "PcmciaDevice"},
        {&kPortDevice, "PortDevice"},
        {&kPrinterDevice, "PrinterDevice"},
        {&kSataControllerDevice, "SataControllerDevice"},
        {&kScsiAdapterDeviceCardReader, "ScsiAdapterDevice card reader"},
        {&kScsiAdapterDeviceUsb, "ScsiAdapterDevice USB"},
        {&kSmartCardReaderDevice, "SmartCardReaderDevice"},
        {&kSonyEricssonPhoneDevice, "SonyEricssonPhoneDevice"},
        {&kSymbianPhoneDevice, "SymbianPhoneDevice"},
        {&kTeensyDevice, "TeensyDevice"},
        {&kUsbMassStorageDevice, "UsbMassStorageDevice"},
        {&kUsbStorageVariantDevice, "UsbStorageVariantDevice"},
        {&kWibukeyDevice, "WibukeyDevice"},
        {&kWindowsCeDevice, "WindowsCeDevice"},
        {&kWpdDevice, "WpdDevice"},
        {&kZipDriveDevice, "ZipDriveDevice"},
    };
    // A factory not in the table still gets a name, so a test that meets it fails with a readable
    // mismatch instead of crashing on the lookup.
    const auto found = names.find(factory);
    return found == names.end() ? "an unknown factory" : found->second;
}

constexpr char16_t kUsb[] = u"{36FC9E60-C465-11CF-8056-444553540000}";
constexpr char16_t kImage[] = u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr char16_t kPorts[] = u"{4D36E978-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kHdc[] = u"{4D36E96A-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kScsiAdapter[] = u"{4D36E97B-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kNet[] = u"{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kModem[] = u"{4D36E96D-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kWpd[] = u"{EEC5AD98-8080-425F-922A-DABF3DE3F69A}";
constexpr char16_t kCdRom[] = u"{4D36E965-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kFloppy[] = u"{4D36E980-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kPrinter[] = u"{4D36E979-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kDiskDrive[] = u"{4D36E967-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kKeyboard[] = u"{4D36E96B-E325-11CE-BFC1-08002BE10318}";

// Each case lists the factories the registry must return for one GUID, in order. Comparing names
// instead of pointers makes a mismatch print the class names.
TEST(DeviceClassRegistryTest, CandidatesForAGuidAreItsDistinctClassesInTheFixedOrder) {
    const struct {
        const char16_t* guid;
        std::vector<const DeviceClassFactory*> candidates;
    } cases[] = {
        {kUsb,
         {&kUsbStorageVariantDevice, &kUsbMassStorageDevice, &kSonyEricssonPhoneDevice,
          &kBlackBerryDevice}},
        {kImage, {&kImageDeviceWebcam, &kImageDeviceCamera}},
        {kPorts, {&kPortDevice, &kZipDriveDevice}},
        {kHdc, {&kInternalCardReaderDevice, &kSataControllerDevice}},
        {kScsiAdapter, {&kScsiAdapterDeviceUsb, &kScsiAdapterDeviceCardReader}},
        // One class registered under a GUID for two types is one candidate.
        {kNet, {&kNetDevice}},
        {kModem, {&kNetDevice}},
        {kWpd, {&kWpdDevice}},
        {u"{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}", {&kTeensyDevice}},
        {u"{3F966BD9-FA04-4EC5-991C-D326973B5128}", {&kTeensyDevice}},
        {u"{17FDD8F0-53DF-406F-8287-8C38F6FC9BCC}", {&kBlackBerryDevice}},
        {u"{C671678C-82C1-43F3-D700-0049433E9A4B}", {&kUsbStorageVariantDevice}},
        {u"{00090000-0000-1200-8002-0000C06B5161}", {&kWibukeyDevice}},
        {kCdRom, {&kInternalCdRomDevice}},
        {kFloppy, {&kFloppyDevice}},
        // Setup classes of no device class: disks are reached through their controllers.
        {kDiskDrive, {}},
        {kKeyboard, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected;
        for (const DeviceClassFactory* factory : c.candidates)
            expected.push_back(FactoryName(factory));
        std::vector<std::string> found;
        for (const auto& candidate : DeviceClassRegistry::Instance().Candidates(Guid(c.guid))) {
            found.push_back(FactoryName(candidate.factory));
            // Every candidate must carry the GUID it was looked up by, including a class that
            // serves two GUIDs, as the network class does under both the net and modem GUIDs.
            EXPECT_EQ(candidate.classGuid, Guid(c.guid));
        }
        // ElementsAreArray checks both the members and their order, so a duplicate entry or a
        // reordering fails here; the GUID text names the failing case.
        EXPECT_THAT(found, ElementsAreArray(expected)) << plat::text::ToUtf8(c.guid);
    }
}

// CreateCandidates must build new objects on every call, in the same order that Candidates lists
// them, so that one Setup element's parse leaves no state in the objects tried on another.
TEST(DeviceClassRegistryTest, CreateCandidatesBuildsFreshObjectsOfTheGuidInCandidateOrder) {
    const DeviceClassRegistry& registry = DeviceClassRegistry::Instance();
    const auto first = registry.CreateCandidates(Guid(kUsb));
    const auto second = registry.CreateCandidates(Guid(kUsb));
    // The USB GUID has the four candidates the previous test lists, so index 1 must be the
    // mass-storage class, as the dynamic_cast below checks.
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_NE(dynamic_cast<UsbMassStorageDevice*>(first[1].get()), nullptr);
    std::vector<DeviceType> types;
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i]->GetClassGuid(), Guid(kUsb)) << i;
        // Pointers that differ between the two calls show that the registry does not hand out
        // shared instances.
        EXPECT_NE(first[i].get(), second[i].get()) << "each element gets objects of its own";
        types.push_back(first[i]->GetDeviceType());
    }
    // The types follow candidate order: the variant and mass-storage classes both report USB
    // storage, then the phone class, then BlackBerry.
    EXPECT_THAT(types, ElementsAreArray({device_type::kUsbStorage, device_type::kUsbStorage,
                                         device_type::kMobilePhone, device_type::kBlackBerry}));

    // The two image factories: the webcam one first.
    const auto images = registry.CreateCandidates(Guid(kImage));
    // The image GUID has two presets of one class, told apart only by the device type each
    // reports.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0]->GetDeviceType(), device_type::kWebcam);
    EXPECT_EQ(images[1]->GetDeviceType(), device_type::kDigitalCamera);

    // A GUID with no registered class yields an empty vector.
    EXPECT_TRUE(registry.CreateCandidates(Guid(kDiskDrive)).empty());
}

// A stored row as the device list keeps it.
DeviceRow StoredRow(DeviceType type, const char16_t* guid, const char* service, std::uint32_t vid,
                    std::uint32_t pid) {
    // Class and enumerator are USB for every case, while service, GUID, VID and PID come from the
    // caller. The serial number repeats the last segment of the device ID.
    DeviceRow row;
    row.m_szClass = "USB";
    row.m_szEnumerator = "USB";
    row.m_szService = service;
    row.m_Guid = plat::text::ToUtf8(guid);
    row.m_szDeviceId = "USB\\VID_05AC&PID_12A8\\0C8F2E1A7B3D4C5E6F708192A3B4C5D6E7F80912";
    row.m_dwVid = vid;
    row.m_dwPid = pid;
    row.m_szSerialNo = "0C8F2E1A7B3D4C5E6F708192A3B4C5D6E7F80912";
    row.m_dwDeviceType = type;
    row.m_connectTime = "2016-06-16 10:11:12";
    row.m_firstConnect = "2016-06-16 10:11:12";
    return row;
}

// CreateForRow picks a class by the stored type and GUID together. The cases check which class
// wins when several register the same pair, and that the rebuilt object writes back what it
// loaded.
TEST(DeviceClassRegistryTest, AStoredRowIsRebuiltByTheFirstRegistrationOfItsTypeAndGuid) {
    const struct {
        DeviceType type;
        const char16_t* guid;
        const char* service;
        std::uint32_t vid, pid;
        // Whether the rebuilt object must be a UsbMassStorageDevice: true only for USB storage and
        // the three Apple types under the USB GUID.
        bool usbMassStorage;
        // Stored by the network adapters' class, which tells its two types apart by it.
        const char* parentBus = "";
    } cases[] = {
        // Type 1 under the USB GUID is registered by three classes; USB storage comes first.
        {device_type::kUsbStorage, kUsb, "USBSTOR", 0x0781, 0x5567, true},
        {device_type::kIPhone, kUsb, "USBAAPL64", 0x05AC, 0x12A8, true},
        {device_type::kIPad, kUsb, "USBAAPL64", 0x05AC, 0x12AB, true},
        {device_type::kIPod, kUsb, "USBAAPL64", 0x05AC, 0x129E, true},
        // Apple handhelds met as portable devices stay portable devices.
        {device_type::kIPhone, kWpd, "WUDFRd", 0x05AC, 0x12A8, false},
        {device_type::kIPad, kWpd, "WUDFRd", 0x05AC, 0x12AB, false},
        {device_type::kIPod, kWpd, "WUDFRd", 0x05AC, 0x129E, false},
        {device_type::kWindowsPortable, kWpd, "WUDFRd", 0x04E8, 0x6860, false},
        {device_type::kMobilePhone, kUsb, "s0016bus", 0x0FCE, 0xD016, false},
        {device_type::kUsbStorage, kScsiAdapter, "RTSPER", 0x10EC, 0x5227, false},
        {device_type::kCardReaderScsi, kScsiAdapter, "RTSPER", 0x10EC, 0x5227, false},
        {device_type::kInternalCardReader, kHdc, "sdbus", 0x1217, 0x8621, false},
        {device_type::kUsbNetworkCard, kModem, "usbser", 0x1199, 0x68A3, false, "USB"},
        {device_type::kWiFi, kNet, "Netwtw08", 0x8086, 0x2526, false, "PCI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + plat::text::ToUtf8(c.guid));
        DeviceRow row = StoredRow(c.type, c.guid, c.service, c.vid, c.pid);
        // Set here because StoredRow leaves the parent bus at its default; the cases give it only
        // for the two network-class rows.
        row.m_parentBus = c.parentBus;
        std::unique_ptr<DeviceObject> device =
            DeviceClassRegistry::Instance().CreateForRow(c.type, Guid(c.guid));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(dynamic_cast<UsbMassStorageDevice*>(device.get()) != nullptr, c.usbMassStorage);
        // LoadFromRow followed by ToRow is a round trip: the type, the GUID text and the serial
        // number must come out as they went in.
        device->LoadFromRow(row);
        // Written back, the device keeps the type and class it was stored with.
        const DeviceRow written = device->ToRow();
        EXPECT_EQ(written.m_dwDeviceType, c.type);
        EXPECT_EQ(written.m_Guid, row.m_Guid);
        EXPECT_EQ(written.m_szSerialNo, row.m_szSerialNo);
    }
}

// CreateForRow returns null unless one class registered this exact type under this exact GUID. A
// type known only under another GUID, and type 0, get nothing.
TEST(DeviceClassRegistryTest, ARowOfATypeOrGuidNoClassRegistersIsNotRebuilt) {
    const struct {
        DeviceType type;
        const char16_t* guid;
    } cases[] = {
        {device_type::kNetworkShare, kUsb},
        {device_type::kKeyboard, kKeyboard},
        {device_type::kKeyboard, kUsb},
        {device_type::kLinuxUnknown, kUsb},
        {device_type::kUsbStorage, kDiskDrive},
        {device_type::kWindowsPortable, kUsb},  // both are registered, but not together
        {0, kUsb},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceClassRegistry::Instance().CreateForRow(c.type, Guid(c.guid)), nullptr)
            << c.type << " " << plat::text::ToUtf8(c.guid);
    }
    // Network shares and keyboards are devices no class makes, under any setup class.
    for (const GUID& guid : DeviceClassRegistry::Instance().DeviceInfoSetQueryOrder()) {
        // Sweeps every GUID the set is queried by, duplicates included, so no registration
        // anywhere yields a network-share or keyboard object.
        for (const DeviceType type : {device_type::kNetworkShare, device_type::kKeyboard})
            EXPECT_EQ(DeviceClassRegistry::Instance().CreateForRow(type, guid), nullptr)
                << type << " " << Text(guid);
    }
}

// This is the order in which the registry's set asks for each setup class, which DeviceInfoSetTest
// below sees as the runs of class GUIDs in the built set.
TEST(DeviceClassRegistryTest, ClassesAreQueriedByTheGuidBytesInMemoryThenUsbCdRomAndFloppy) {
    // By the bytes as they lie in memory: {00090000-...} is 00 00 09 00 ..., {4F919108-...}
    // 08 91 91 4F ..., so neither the text nor the first field's value gives this order. A GUID
    // registered twice is queried twice.
    const char* expected[] = {
        "{00090000-0000-1200-8002-0000C06B5161}",
        "{4F919108-4ADF-11D5-882D-00B0D02FE381}",
        "{67E64D25-AC39-40BF-B8D5-4D97A9E80182}",
        "{50DD5230-BA8A-11D1-BF5D-0000F805F530}",
        "{25DBCE51-6C8F-4A72-8A6D-B54C2B4FC835}",
        "{4D36E96A-E325-11CE-BFC1-08002BE10318}",
        "{4D36E96A-E325-11CE-BFC1-08002BE10318}",
        "{E0CBF06C-CD8B-4647-BB8A-263B43F0F974}",
        "{4D36E96D-E325-11CE-BFC1-08002BE10318}",
        "{4D36E96D-E325-11CE-BFC1-08002BE10318}",
        "{4D36E970-E325-11CE-BFC1-08002BE10318}",
        "{4D36E972-E325-11CE-BFC1-08002BE10318}",
        "{4D36E972-E325-11CE-BFC1-08002BE10318}",
        "{4D36E977-E325-11CE-BFC1-08002BE10318}",
        "{4D36E978-E325-11CE-BFC1-08002BE10318}",
        "{4D36E978-E325-11CE-BFC1-08002BE10318}",
        "{4D36E978-E325-11CE-BFC1-08002BE10318}",
        "{4D36E979-E325-11CE-BFC1-08002BE10318}",
        "{4D36E97B-E325-11CE-BFC1-08002BE10318}",
        "{4D36E97B-E325-11CE-BFC1-08002BE10318}",
        "{C671678C-82C1-43F3-D700-0049433E9A4B}",
        "{EEC5AD98-8080-425F-922A-DABF3DE3F69A}",
        "{EEC5AD98-8080-425F-922A-DABF3DE3F69A}",
        "{EEC5AD98-8080-425F-922A-DABF3DE3F69A}",
        "{EEC5AD98-8080-425F-922A-DABF3DE3F69A}",
        "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}",
        "{95C7A0A0-3094-11D7-A202-00508B9D7D5A}",
        "{A0A588A4-C46F-4B37-B7EA-C82FE89870C6}",
        "{EB781AAF-9C70-4523-A5DF-642A87ECA567}",
        "{D48179BE-EC20-11D1-B6B8-00C04FA372A7}",
        "{6BDD1FC5-810F-11D0-BEC7-08002BE2092F}",
        "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}",
        "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}",
        "{3F966BD9-FA04-4EC5-991C-D326973B5128}",
        "{17FDD8F0-53DF-406F-8287-8C38F6FC9BCC}",
        "{F12D3CF8-B11D-457E-8641-BE2AF2D6D204}",
        // Registered seven times, once and once: queried once each, last.
        "{36FC9E60-C465-11CF-8056-444553540000}",
        "{4D36E965-E325-11CE-BFC1-08002BE10318}",
        "{4D36E980-E325-11CE-BFC1-08002BE10318}",
    };
    // Kept as text, duplicates and all, so that a mismatch prints each GUID readably and a GUID
    // registered twice counts twice.
    std::vector<std::string> order;
    for (const GUID& guid : DeviceClassRegistry::Instance().DeviceInfoSetQueryOrder())
        order.push_back(Text(guid));
    EXPECT_THAT(order, ElementsAreArray(expected));
}

// Builds the registry's device info set over a fresh TempMachine and reads it back as instance IDs
// with case-folded class GUIDs.
class DeviceInfoSetTest : public testing::Test {
protected:
    struct Element {
        std::string instanceId;
        std::string classGuid;
    };

    // Stores the set in set_ so that a test can enumerate it again after this returns. Enumeration
    // stops at the first index whose call does not return ERROR_SUCCESS.
    std::vector<Element> BuiltSet() {
        set_ = DeviceClassRegistry::Instance().BuildDeviceInfoSet();
        std::vector<Element> elements;
        plat::setup::DeviceInfoData data;
        for (plat::DWORD i = 0; set_->EnumDeviceInfo(i, data) == plat::ERROR_SUCCESS; ++i) {
            std::string id;
            EXPECT_TRUE(ReadDeviceInstanceId(*set_, data, id));
            // The class GUID is folded to one case so that it can be compared with the Text() form
            // of the same GUID.
            elements.push_back({id, plat::text::ToUtf8(plat::text::FoldCase(data.classGuid))});
        }
        return elements;
    }

    std::unique_ptr<plat::setup::DeviceInfoSet> set_;
    TempMachine machine_;
};

// Plugs three devices from the machine's templates. An empty instance ID means the template was
// not plugged, and the asserts stop the test there.
TEST_F(DeviceInfoSetTest, HoldsEachPresentDeviceOfARegisteredClassOnceInQueryOrder) {
    const std::string stick = PlugTemplate("usb-stick").instanceId;
    const std::string floppyController = PlugTemplate("floppy-internal").instanceId;
    const std::string modem = PlugTemplate("usb-modem").instanceId;
    ASSERT_FALSE(stick.empty());
    ASSERT_FALSE(floppyController.empty());
    ASSERT_FALSE(modem.empty());

    const std::vector<Element> elements = BuiltSet();
    std::set<std::string> ids;
    std::vector<std::string> classRuns;
    // Each instance ID must occur only once. classRuns records a class GUID only when it differs
    // from the one before, so [A, A, B, A] gives A, B, A and shows a class queried out of order.
    for (const Element& element : elements) {
        EXPECT_TRUE(ids.insert(element.instanceId).second)
            << element.instanceId << " is in the set twice";
        if (classRuns.empty() || classRuns.back() != element.classGuid)
            classRuns.push_back(element.classGuid);
    }
    // Controllers, modems, network adapters and printers by their GUIDs' bytes; then the USB
    // devices, the CD-ROM drive and the floppy drive. Disks, volumes, keyboards and the floppy
    // controller have no class of their own here.
    EXPECT_THAT(classRuns, ElementsAreArray({Text(Guid(kHdc)), Text(Guid(kModem)), Text(Guid(kNet)),
                                             Text(Guid(kPrinter)), Text(Guid(kUsb)),
                                             Text(Guid(kCdRom)), Text(Guid(kFloppy))}));
    // The stick and the modem are in the set. The floppy controller is not, though the floppy
    // drive under it is, under its FDC instance ID.
    EXPECT_TRUE(ids.count(stick));
    EXPECT_TRUE(ids.count(modem));
    EXPECT_TRUE(ids.count("FDC\\GENERIC_FLOPPY_DRIVE\\5&2E2B5E1&0&0"));
    EXPECT_FALSE(ids.count(floppyController));
}

// For each of two plugged devices, tries its class's candidates in order and keeps the first one
// that both parses the element and recognizes it.
TEST_F(DeviceInfoSetTest, TheFirstUsbCandidateThatRecognizesAPluggedStickIsUsbStorage) {
    const std::string stick = PlugTemplate("usb-stick").instanceId;
    const std::string receiver = PlugTemplate("reject-usb-composite-no-disk").instanceId;
    BuiltSet();
    plat::setup::DeviceInfoData data;
    std::map<std::string, std::string> recognizedBy;
    for (plat::DWORD i = 0; set_->EnumDeviceInfo(i, data) == plat::ERROR_SUCCESS; ++i) {
        std::string id;
        ReadDeviceInstanceId(*set_, data, id);
        if (id != stick && id != receiver) continue;
        // operator[] makes an empty entry on first sight, so a device no candidate recognizes
        // still appears in the map with an empty string; the last two checks rely on this.
        std::string& winner = recognizedBy[id];
        for (auto& candidate :
             DeviceClassRegistry::Instance().CreateCandidates(Guid(data.classGuid.c_str()))) {
            // Some classes parse every element and leave the question to their recognizer.
            if (!candidate->ParseDeviceInfo(*set_, data) || !candidate->IsDeviceOfClass()) continue;
            // The serial number is recorded only for the mass-storage class, so the expectation
            // pins both the winning class and the serial it parsed.
            winner = dynamic_cast<UsbMassStorageDevice*>(candidate.get())
                         ? "UsbMassStorageDevice " + candidate->GetSerialNo()
                         : "another class";
            // The first candidate that recognizes the element wins; later candidates are not
            // tried.
            break;
        }
    }
    EXPECT_EQ(recognizedBy[stick], "UsbMassStorageDevice 4C530001230423116293");
    // The receiver must have been seen in the set. Its empty answer then means that every USB
    // candidate failed to parse it or declined it, not that it was never enumerated.
    ASSERT_TRUE(recognizedBy.count(receiver)) << "the receiver is a USB device of the set";
    EXPECT_EQ(recognizedBy[receiver], "");
}

}  // namespace
