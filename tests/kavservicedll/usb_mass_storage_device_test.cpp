// USB storage recognized among the devices of a workstation: sticks, disks, CD-ROM drives,
// composite devices and Apple handhelds plugged from their templates, the identity and type
// each gets, how its rights are enforced, and the pause between rights on an iPhone.
#include "kavservicedll/devices/classes/UsbMassStorageDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kavservicedll/devices/DeviceProperties.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/guid.h"
#include "platform/model/devtree_store.h"
#include "platform/model/model.h"
#include "platform/setup.h"
#include "platform/text.h"
#include "platform/time.h"
#include "support/command.h"
#include "support/devices.h"
#include "support/temp_machine.h"

namespace {

namespace setup = plat::setup;
using plat::guids::GUID_DEVCLASS_USB;

struct Plugged {
    const char* templateName;
    plat::devices::PlugOptions options;
    // The start of the examined node's instance id; the plugged device itself when empty.
    std::string node;
};

class UsbMassStorageDeviceTest : public testing::Test {
protected:
    // The object a USB storage candidate makes of the node, or none when it does not recognize
    // it.
    std::unique_ptr<UsbMassStorageDevice> Recognize(const Plugged& plugged) {
        const std::string top = PlugTemplate(plugged.templateName, plugged.options).instanceId;
        return RecognizeNode(plugged.node.empty() ? top : plugged.node);
    }

    std::unique_ptr<UsbMassStorageDevice> RecognizeNode(const std::string& idStart) {
        plat::WinError error = plat::ERROR_SUCCESS;
        set_ = setup::DeviceInfoSet::GetClassDevs(plat::GuidToString(GUID_DEVCLASS_USB),
                                                  setup::DIGCF_PRESENT, error);
        EXPECT_NE(set_, nullptr) << error;
        if (!set_) return nullptr;
        std::optional<setup::DeviceInfoData> found;
        setup::DeviceInfoData element;
        for (plat::DWORD i = 0; set_->EnumDeviceInfo(i, element) == plat::ERROR_SUCCESS; ++i) {
            std::string id;
            ReadDeviceInstanceId(*set_, element, id);
            if (id.rfind(idStart, 0) != 0) continue;
            EXPECT_FALSE(found) << "two USB nodes start with " << idStart;
            found = element;
        }
        EXPECT_TRUE(found) << "no USB node starts with " << idStart;
        if (!found) return nullptr;
        auto device = std::make_unique<UsbMassStorageDevice>(GUID_DEVCLASS_USB);
        if (!device->ParseDeviceInfo(*set_, *found)) return nullptr;
        return device;
    }

    TempMachine machine_;
    std::unique_ptr<setup::DeviceInfoSet> set_;
};

plat::devices::PlugOptions Ids(const char* vid, const char* pid, const char* serial = "") {
    plat::devices::PlugOptions options;
    options.vid = vid;
    options.pid = pid;
    options.serial = serial;
    return options;
}

plat::devices::PlugOptions Serial(const char* serial) {
    return Ids("", "", serial);
}

TEST_F(UsbMassStorageDeviceTest, RecognizesUsbStorageWithItsIdentityTypeAndEnforcement) {
    const struct {
        Plugged plugged;
        DeviceType type;
        std::uint32_t vid, pid;
        const char* serial;
        ControlMode control;
    } cases[] = {
        {{"usb-stick"}, 1, 0x0781, 0x5567, "4C530001230423116293", ControlMode::VolumeFilter},
        {{"usb-disk-2part"},
         1,
         0x1058,
         0x25A2,
         "575837314137384B38393536",
         ControlMode::VolumeFilter},
        // No product id and a port-generated serial: the hardware id's revision names it.
        {{"floppy-usb"}, 1, 0x0644, 0x0000, "REV_0100", ControlMode::VolumeFilter},
        // A CD-ROM function alone below the device: only one with a filter driver, or of the
        // vendors that need it, has its node enabled before its volume is filtered.
        {{"usb-cdrom"}, 1, 0x152E, 0x2571, "KZ8E4FA5512", ControlMode::VolumeFilter},
        {{"usb-cdrom", Ids("0E8D", "2008")},
         1,
         0x0E8D,
         0x2008,
         "KZ8E4FA5512",
         ControlMode::DriverThenVolumeFilter},
        {{"usb-cdrom", Ids("17EF", "7306")},
         1,
         0x17EF,
         0x7306,
         "KZ8E4FA5512",
         ControlMode::DriverThenVolumeFilter},
        {{"usb-cdrom", Ids("17EF", "7305")},
         1,
         0x17EF,
         0x7305,
         "KZ8E4FA5512",
         ControlMode::VolumeFilter},
        // Beside a disk the CD-ROM is not alone.
        {{"usb-stick-u3", Ids("0E8D", "2008")},
         1,
         0x0E8D,
         0x2008,
         "0774910A61C1A4C2",
         ControlMode::VolumeFilter},
        // Apple's driver: the product id tells the handheld, and the node is switched.
        {{"iphone"},
         22,
         0x05AC,
         0x12A8,
         "0C8F2E1A7B3D4C5E6F708192A3B4C5D6E7F80912",
         ControlMode::Driver},
        {{"ipad"},
         23,
         0x05AC,
         0x12AB,
         "5A1B2C3D4E5F60718293A4B5C6D7E8F901234567",
         ControlMode::Driver},
        {{"ipod"},
         24,
         0x05AC,
         0x129E,
         "9F8E7D6C5B4A39281706F5E4D3C2B1A098765432",
         ControlMode::Driver},
        // Storage functions of composite devices, named after the device they belong to.
        {{"usb-composite-storage", {}, "USB\\VID_04E8&PID_689E&MI_00\\"},
         1,
         0x04E8,
         0x689E,
         "RF8M33XYZ12_0000",
         ControlMode::VolumeFilter},
        {{"usb-composite-cardreader", {}, "USB\\VID_04D9&PID_2011&MI_01\\"},
         1,
         0x04D9,
         0x2011,
         "20120501030900000_0001",
         ControlMode::VolumeFilter},
        // A composite device whose card reader has a disk below it.
        {{"usb-composite-cardreader"},
         1,
         0x04D9,
         0x2011,
         "20120501030900000",
         ControlMode::VolumeFilter},
        // The memory stick of a phone whose parent driver is no composite driver.
        {{"phone-sony-ericsson", {}, "USB\\VID_0FCE&PID_D016&MI_04\\"},
         1,
         0x0FCE,
         0xD016,
         "0004_0004",
         ControlMode::VolumeFilter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.plugged.templateName) + " " + c.plugged.options.vid + " " +
                     c.plugged.options.pid + " " + c.plugged.node);
        TempMachine machine;
        const std::unique_ptr<UsbMassStorageDevice> device = Recognize(c.plugged);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetDeviceType(), c.type);
        EXPECT_EQ(device->GetVid(), c.vid);
        EXPECT_EQ(device->GetPid(), c.pid);
        EXPECT_EQ(device->GetSerialNo(), c.serial);
        EXPECT_EQ(device->GetControlMode(), c.control);
        EXPECT_EQ(device->GetClassGuid(), GUID_DEVCLASS_USB);
        EXPECT_EQ(device->GetConnectionMode(), ConnectionMode::Default);
    }
}

TEST_F(UsbMassStorageDeviceTest, ALoneCdRomWithFilterDriversHasItsNodeEnabledBeforeFiltering) {
    const struct {
        const char* upperFilters;
        ControlMode control;
    } cases[] = {
        {"", ControlMode::VolumeFilter},
        {R"("upperFilters": ["imapi"])", ControlMode::DriverThenVolumeFilter},
        // More filters than the property's buffer holds are filters all the same.
        {R"("upperFilters": ["GEARAspiWDM", "AnyDVD", "ElbyCDIO", "PxHelp20", "cdr4_xp",
                             "cdralw2k", "sptd", "dtsoftbus01", "ASAPIW2K", "imapi",
                             "redbook", "UdfReadr", "VClone", "cdrbsvsd", "StarOpen",
                             "mountmgrfilter", "clonedrive"])",
         ControlMode::DriverThenVolumeFilter},
    };
    for (const auto& c : cases) {
        TempMachine machine;
        std::string json = TemplateText("usb-cdrom");
        if (*c.upperFilters) json = WithNodeMembers(json, "USBSTOR\\\\CDROM", c.upperFilters);
        const std::string top = PlugTemplateJson(json).instanceId;
        const std::unique_ptr<UsbMassStorageDevice> device = RecognizeNode(top);
        ASSERT_NE(device, nullptr) << c.upperFilters;
        EXPECT_EQ(device->GetControlMode(), c.control) << c.upperFilters;
        EXPECT_EQ(device->HasLoneCdRomChild(), c.control == ControlMode::DriverThenVolumeFilter);
    }
}

TEST_F(UsbMassStorageDeviceTest, LeavesUsbDevicesWithoutStorageOfTheirOwnToOtherClasses) {
    const Plugged cases[] = {
        // Composite devices with no disk below them.
        {"reject-usb-composite-no-disk"},
        {"iphone-wpd"},
        {"webcam"},
        {"blackberry"},
        {"usb-network-adapter"},
        // Its storage function is the storage device; the composite must not be a second one.
        {"usb-composite-storage"},
        // Neither a storage driver nor Apple's.
        {"reject-usb-hub"},
        {"phone-sony-ericsson"},
        {"printer-usb"},
    };
    for (const Plugged& c : cases) {
        TempMachine machine;
        EXPECT_EQ(Recognize(c), nullptr) << c.templateName;
    }
}

TEST_F(UsbMassStorageDeviceTest, AShortSerialIsLengthenedWithACompositeParentsSerialOrItself) {
    const struct {
        Plugged plugged;
        const char* serial;
    } cases[] = {
        {{"usb-stick", Serial("1234")}, "1234_1234"},
        {{"usb-stick", Serial("123")}, "123_123"},
        {{"usb-stick", Serial("12345")}, "12345"},
        // What is left of a port-generated serial.
        {{"usb-stick", Serial("6&2A1B3C4D&0&0007")}, "0007_0007"},
        {{"usb-stick", Serial("6&2A1B3C4D&0&2")}, ""},
        // A storage function's own serial is its interface number.
        {{"usb-composite-storage", Serial("ABCDEF12"), "USB\\VID_04E8&PID_689E&MI_00\\"},
         "ABCDEF12_0000"},
        // A composite serial too short or port-generated names nothing.
        {{"usb-composite-storage", Serial("1234"), "USB\\VID_04E8&PID_689E&MI_00\\"}, "0000_0000"},
        {{"usb-composite-storage", Serial("5&1A2B3C4D&0&3"), "USB\\VID_04E8&PID_689E&MI_00\\"},
         "0000_0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.plugged.templateName) + " " + c.plugged.options.serial);
        TempMachine machine;
        const std::unique_ptr<UsbMassStorageDevice> device = Recognize(c.plugged);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetSerialNo(), c.serial);
    }
}

TEST_F(UsbMassStorageDeviceTest, AppleProductIdsNameTheHandheldUnderApplesDriverOnly) {
    const struct {
        const char* templateName;
        const char* pid;
        DeviceType type;
    } cases[] = {
        {"ipod", "1201", device_type::kIPod},
        {"ipod", "120A", device_type::kIPod},
        {"ipod", "120B", device_type::kIPhone},
        {"ipod", "1200", device_type::kIPhone},
        {"ipod", "1261", device_type::kIPod},
        {"ipod", "1303", device_type::kIPod},
        {"ipod", "129A", device_type::kIPad},
        {"ipod", "12AB", device_type::kIPad},
        {"ipod", "1290", device_type::kIPhone},
        {"ipod", "12A8", device_type::kIPhone},
        {"ipod", "1234", device_type::kIPhone},
        // Apple's ids under a storage driver are storage.
        {"usb-stick", "129A", device_type::kUsbStorage},
    };
    for (const auto& c : cases) {
        const std::unique_ptr<UsbMassStorageDevice> device =
            Recognize({c.templateName, Ids("05AC", c.pid)});
        ASSERT_NE(device, nullptr) << c.pid;
        EXPECT_EQ(device->GetDeviceType(), c.type) << c.templateName << " " << c.pid;
    }
}

TEST_F(UsbMassStorageDeviceTest, StorageBehindAUsbWrapperIsConnectedThroughIt) {
    // The stick as a child of a node that runs the wrapper's service.
    nlohmann::json stick = nlohmann::json::parse(TemplateText("usb-stick"));
    nlohmann::json wrapped = stick;
    wrapped["name"] = "usbdwa-stick";
    wrapped["attach"] = "root";
    wrapped["device"] = {
        {"instanceId", "ROOT\\WQ_USBDWA\\0000"},
        {"class", "USB"},
        {"classGuid", "{36FC9E60-C465-11CF-8056-444553540000}"},
        {"service", "WQ_USBDWA"},
        {"description", "USB device wrapper"},
        {"children", nlohmann::json::array({stick["device"]})},
    };
    ASSERT_FALSE(PlugTemplateJson(wrapped.dump()).instanceId.empty());
    const std::unique_ptr<UsbMassStorageDevice> device =
        RecognizeNode("USB\\VID_0781&PID_5567\\4C530001230423116293");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetConnectionMode(), ConnectionMode::BehindUsbdwa);
    EXPECT_EQ(device->GetSerialNo(), "4C530001230423116293");
}

// Exposes the decisions ChangeDeviceStatus takes before it hands a right on.
class InspectedUsbStorage : public UsbMassStorageDevice {
public:
    InspectedUsbStorage() : UsbMassStorageDevice(GUID_DEVCLASS_USB) {}
    using UsbMassStorageDevice::ChildrenOnly;
    using UsbMassStorageDevice::IPhoneRightChangeTooSoon;
};

// The wall clock at a given second, moved by the test.
class SteppedClock {
public:
    explicit SteppedClock(std::int64_t seconds) : seconds_(seconds) {
        plat::time::SetClockForTesting([this] { return seconds_ * 1'000'000; });
    }
    ~SteppedClock() { plat::time::SetClockForTesting(nullptr); }
    void Advance(std::int64_t seconds) { seconds_ += seconds; }

private:
    std::int64_t seconds_;
};

// A USB storage object filled from a stored row, as the device list loads one.
std::unique_ptr<InspectedUsbStorage> Stored(const std::string& service, std::uint32_t pid) {
    auto device = std::make_unique<InspectedUsbStorage>();
    DeviceRow row;
    row.m_szClass = "USB";
    row.m_szService = service;
    row.m_Guid = "{36FC9E60-C465-11CF-8056-444553540000}";
    row.m_dwVid = 0x05AC;
    row.m_dwPid = pid;
    row.m_szSerialNo = "0C8F2E1A7B3D4C5E6F708192A3B4C5D6E7F80912";
    device->LoadFromRow(row);
    return device;
}

TEST(UsbMassStorageRightsTest, AnIPhoneTakesARightOnlySevenSecondsAfterTheLastAttempt) {
    SteppedClock clock(1'466'080'496);
    std::unique_ptr<InspectedUsbStorage> iphone = Stored("USBAAPL64", 0x12A8);
    std::unique_ptr<InspectedUsbStorage> ipad = Stored("USBAAPL64", 0x12AB);
    ASSERT_EQ(iphone->GetDeviceType(), device_type::kIPhone);

    const struct {
        std::int64_t after;  // seconds after the previous attempt
        bool tooSoon;
    } attempts[] = {
        {0, false},             // the first right always goes through
        {5, true},  {5, true},  // the refused attempt started the wait anew
        {7, false}, {6, true}, {30, false},
    };
    for (const auto& attempt : attempts) {
        clock.Advance(attempt.after);
        EXPECT_EQ(iphone->IPhoneRightChangeTooSoon(), attempt.tooSoon) << attempt.after;
        EXPECT_FALSE(ipad->IPhoneRightChangeTooSoon()) << "only iPhones wait";
    }
}

// Switches a node off as a block that already went through leaves it.
void DisableNode(const std::string& instanceId) {
    const std::unique_ptr<setup::DeviceInfoSet> set = setup::DeviceInfoSet::CreateDeviceInfoList();
    setup::DeviceInfoData node;
    ASSERT_EQ(set->OpenDeviceInfo(plat::text::ToUtf16(instanceId), node), plat::ERROR_SUCCESS);
    setup::PropChangeParams change;
    change.classInstallHeader.installFunction = setup::DIF_PROPERTYCHANGE;
    change.stateChange = setup::DICS_DISABLE;
    change.scope = setup::DICS_FLAG_GLOBAL;
    ASSERT_EQ(set->SetClassInstallParams(node, &change.classInstallHeader, sizeof change),
              plat::ERROR_SUCCESS);
    ASSERT_EQ(set->CallClassInstaller(setup::DIF_PROPERTYCHANGE, node), plat::ERROR_SUCCESS);
}

bool NodeDisabled(const std::string& instanceId) {
    setup::DEVINST node = 0;
    plat::DWORD status = 0, problem = 0;
    return setup::CM_Locate_DevNode(node, plat::text::ToUtf16(instanceId)) == setup::CR_SUCCESS &&
           setup::CM_Get_DevNode_Status(status, problem, node) == setup::CR_SUCCESS &&
           problem == setup::CM_PROB_DISABLED;
}

// How many class-installer passes were made on the node so far.
size_t PassesMade(const std::string& instanceId) {
    setup::DEVINST node = 0;
    if (setup::CM_Locate_DevNode(node, plat::text::ToUtf16(instanceId)) != setup::CR_SUCCESS)
        return 0;
    std::vector<plat::model::PropertyChangeRow> rows;
    plat::model::WithDb(
        false, [&](sqlite3* db) { return plat::model::ReadPropertyChanges(db, node, rows); });
    return rows.size();
}

// A blocked iPhone whose last right came two seconds ago: a new right waits out the seven
// seconds, but giving the device back when control ends does not, or it would stay disabled.
TEST_F(UsbMassStorageDeviceTest, ABlockedIPhoneIsGivenBackAtOnceWhateverItsLastRight) {
    SteppedClock clock(1'466'080'496);
    const std::string iphone = PlugTemplate("iphone").instanceId;
    const std::unique_ptr<UsbMassStorageDevice> device = RecognizeNode(iphone);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->GetDeviceType(), device_type::kIPhone);
    // Rights are applied on a thread of their own, and an enabling one makes two passes on the
    // node: the node is disabled only once both are made, or the second would enable it again.
    const size_t passesBefore = PassesMade(iphone);
    ASSERT_TRUE(device->ChangeDeviceStatus(MakeRightWord(DeviceMode::Allowed, false, false)));
    ASSERT_TRUE(WaitUntil([&] { return PassesMade(iphone) >= passesBefore + 2; },
                          std::chrono::seconds(10), std::chrono::milliseconds(5)));
    DisableNode(iphone);
    ASSERT_TRUE(NodeDisabled(iphone));
    clock.Advance(2);

    EXPECT_FALSE(device->ChangeDeviceStatus(MakeRightWord(DeviceMode::Allowed, false, false)))
        << "an ordinary right still waits the seven seconds";
    EXPECT_TRUE(NodeDisabled(iphone));

    clock.Advance(2);
    EXPECT_TRUE(device->GiveBack());
    EXPECT_TRUE(WaitUntil([&] { return !NodeDisabled(iphone); }, std::chrono::seconds(10),
                          std::chrono::milliseconds(5)))
        << "the iPhone was left disabled";
}

TEST(UsbMassStorageRightsTest, NodeChangesActOnTheChildrenExceptUnderTheAppleAndSntnlusbDrivers) {
    const struct {
        const char* service;
        bool childrenOnly;
        ControlMode control;
    } cases[] = {
        {"USBSTOR", true, ControlMode::VolumeFilter},
        {"usbccgp", true, ControlMode::VolumeFilter},
        {"RSUSBSTOR", true, ControlMode::VolumeFilter},
        {"USBAAPL64", false, ControlMode::Driver},
        {"usbaapl", false, ControlMode::Driver},
        {"SNTNLUSB", false, ControlMode::Driver},
        {"sntnlusb", false, ControlMode::Driver},
    };
    for (const auto& c : cases) {
        const std::unique_ptr<InspectedUsbStorage> device = Stored(c.service, 0x1234);
        EXPECT_EQ(device->ChildrenOnly(), c.childrenOnly) << c.service;
        EXPECT_EQ(device->GetControlMode(), c.control) << c.service;
    }
}

TEST_F(UsbMassStorageDeviceTest, ALoadedDeviceTakesTheLoneCdRomOfItsTwinButKeepsItsTrust) {
    const std::unique_ptr<UsbMassStorageDevice> met = Recognize({"usb-cdrom", Ids("0E8D", "2008")});
    ASSERT_NE(met, nullptr);
    ASSERT_TRUE(met->HasLoneCdRomChild());

    // Loaded from storage, the device has forgotten the CD-ROM until it is met again.
    auto listed = std::make_unique<UsbMassStorageDevice>(GUID_DEVCLASS_USB);
    listed->LoadFromRow(met->ToRow());
    listed->SetTrustLevel(2);
    EXPECT_EQ(listed->GetControlMode(), ControlMode::VolumeFilter);

    EXPECT_TRUE(listed->RefreshNonPersistentData(*met));
    EXPECT_EQ(listed->GetControlMode(), ControlMode::DriverThenVolumeFilter);
    EXPECT_EQ(listed->GetDevInst(), met->GetDevInst());
    EXPECT_EQ(listed->GetTrustLevel(), 2u);
    EXPECT_TRUE(listed->SupportsTrustLevel());

    // A twin of another type is refused and gives nothing.
    std::unique_ptr<InspectedUsbStorage> iphone = Stored("USBAAPL64", 0x12A8);
    EXPECT_FALSE(iphone->RefreshNonPersistentData(*met));
    EXPECT_EQ(iphone->GetControlMode(), ControlMode::Driver);
    EXPECT_EQ(iphone->GetDevInst(), 0u);
}

}  // namespace
