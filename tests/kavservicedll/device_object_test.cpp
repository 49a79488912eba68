// The device object shared by every device class: the id parsing of the standard parse, the
// right word, time texts, rights, the diagnostic text, the devices row and device identity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/devices/DeviceTimeText.h"
#include "kavservicedll/devices/classes/NetworkShareDevice.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/guid.h"
#include "platform/time.h"

namespace {

// {36FC9E60-C465-11CF-8056-444553540000}, the USB setup class.
const plat::GUID kUsbGuid = {
    0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {4D36E967-E325-11CE-BFC1-08002BE10318}, disk drives.
const plat::GUID kDiskGuid = {
    0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// A device class as small as the abstract operations allow; it records the rights it is asked
// to apply.
class TestDevice final : public DeviceObject {
public:
    // Defaults to the USB storage type and the USB setup class GUID; the GUID goes to the base,
    // which reports it from GetClassGuid and compares it in IsSameDevice.
    explicit TestDevice(DeviceType type = device_type::kUsbStorage,
                        const plat::GUID& guid = kUsbGuid)
        : DeviceObject(guid), type_(type) {}

    DeviceType GetDeviceType() const override { return type_; }
    ControlMode GetControlMode() const override { return ControlMode::DriverThenVolumeFilter; }
    // Records each right word handed down and reports success, so a test can see that SetRight
    // applies a word even when nothing changed.
    bool ChangeDeviceStatus(RightWord right) override {
        requests.push_back(right);
        return true;
    }
    bool IsDeviceOfClass() const override { return true; }

    // Words in call order; tests clear it before each step so it holds only the words of that
    // step.
    std::vector<RightWord> requests;

private:
    DeviceType type_;
};

// Fixes the wall clock at 2024-03-07 04:05:09 UTC for the test's lifetime.
class FixedClock {
public:
    // Kept in microseconds, the unit this clock hook returns; every time text taken from "now"
    // while the object lives comes out as the text the tests expect.
    static constexpr std::int64_t kMicros = 1709784309LL * 1000000;
    FixedClock() {
        plat::time::SetClockForTesting([] { return kMicros; });
    }
    // Clears the hook so later tests read the real clock; the object must therefore outlive every
    // call that reads the current time.
    ~FixedClock() { plat::time::SetClockForTesting(nullptr); }
};

// Numbers inside the catalogue get their own text; 0, 35 and the largest 32-bit value all fall
// back to the same unknown-device text.
TEST(DeviceTypeCatalogueTest, NamesTheCatalogueAndNothingElse) {
    const struct {
        DeviceType type;
        const char* name;
    } cases[] = {
        {1, "USB Storage Device"},
        {4, "SmartPhone (Windows CE)"},
        {15, "Mobile Phones (Sony Ericsson, etc.)"},
        {27, "Linux unknown device"},
        {29, "Network Share"},
        {33, "Keyboard"},
        {34, "USB Network Card"},
        {0, "Unknown device"},
        {35, "Unknown device"},
        {0xFFFFFFFF, "Unknown device"},
    };
    for (const auto& c : cases) EXPECT_STREQ(DeviceTypeName(c.type), c.name) << c.type;
}

// VidPidPattern needs exactly four hex digits after VID_ and after PID_, joined by '&', in either
// case. With true it also needs a '\' right after the product digits, so an &MI_00 suffix or the
// end of the text fails. A 'G' digit, a three-digit product or '_' in place of '&' fails both.
// VenDevPattern applies the same four-digit rule to VEN_ and DEV_.
TEST(DeviceIdPatternTest, VidPidAndVenDevPositions) {
    const struct {
        const char* id;
        bool vidPid;
        bool vidPidWithBackslash;
        bool venDev;
    } cases[] = {
        {"USB\\VID_0781&PID_5567\\4C530001230423116293", true, true, false},
        {"usb\\vid_0781&pid_55aF\\4C530001230423116293", true, true, false},
        {"USB\\VID_0781&PID_5567&MI_00\\7&1234&0&0000", true, false, false},
        {"USB\\VID_078G&PID_5567\\4C530001230423116293", false, false, false},
        {"USB\\VID_0781&PID_556\\74C530001230423116293", false, false, false},
        {"USB\\VID_0781_PID_5567\\4C530001230423116293", false, false, false},
        {"USB\\VID_0781&PID_5567", true, false, false},
        {"USB\\VID_0781&PID_556", false, false, false},
        {"PCI\\VEN_8086&DEV_1C3A&SUBSYS_1234", false, false, true},
        {"PCI\\ven_8086&dev_1c3a", false, false, true},
        {"PCI\\VEN_8086&DEV_1C3", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VidPidPattern(c.id, false), c.vidPid) << c.id;
        EXPECT_EQ(VidPidPattern(c.id, true), c.vidPidWithBackslash) << c.id;
        EXPECT_EQ(VenDevPattern(c.id), c.venDev) << c.id;
    }
}

// The backslash splitter succeeds only when a serial follows the '\' after the product digits. The
// ampersand splitter succeeds only when an '&' suffix follows the product id, and then takes the
// serial up to the next '\', as in the "\extra" case.
TEST(SplitUsbIdTest, BothVariantsReadVendorProductAndSerial) {
    const struct {
        const char* id;
        bool atBackslash;
        UsbIdParts backslashParts;
        bool atAmpersand;
        UsbIdParts ampersandParts;
    } cases[] = {
        {"USB\\VID_0781&PID_5567\\4C530001230423116293",
         true,
         {0x0781, 0x5567, "4C530001230423116293"},
         false,
         {0x0781, 0x5567, ""}},
        {"USB\\VID_04E8&PID_6860&MS_COMP_MTP\\R58M12ABCDE",
         true,
         {0x04E8, 0x6860, "R58M12ABCDE"},
         true,
         {0x04E8, 0x6860, "R58M12ABCDE"}},
        {"USB\\VID_04E8&PID_6860&MI_00\\6&2A1B3C4D&0&0000\\extra",
         true,
         {0x04E8, 0x6860, "6&2A1B3C4D&0&0000"},
         true,
         {0x04E8, 0x6860, "6&2A1B3C4D&0&0000"}},
        {"USB\\VID_0781&PID_5567", false, {0x0781, 0x5567, ""}, false, {0x0781, 0x5567, ""}},
        {"USB\\VID_0781", false, {0x0781, 0, ""}, false, {0x0781, 0, ""}},
        {"no separators at all", false, {}, false, {}},
    };
    for (const auto& c : cases) {
        // Stale values show that both splitters overwrite every field even when they return false.
        // An id ending after the product still yields vid and pid with an empty serial, and text
        // with no separators resets everything to zero.
        UsbIdParts parts{9, 9, "stale"};
        EXPECT_EQ(SplitUsbIdAtBackslash(c.id, parts), c.atBackslash) << c.id;
        EXPECT_EQ(parts.vid, c.backslashParts.vid) << c.id;
        EXPECT_EQ(parts.pid, c.backslashParts.pid) << c.id;
        EXPECT_EQ(parts.serial, c.backslashParts.serial) << c.id;
        parts = {9, 9, "stale"};
        EXPECT_EQ(SplitUsbIdAtAmpersand(c.id, parts), c.atAmpersand) << c.id;
        EXPECT_EQ(parts.vid, c.ampersandParts.vid) << c.id;
        EXPECT_EQ(parts.pid, c.ampersandParts.pid) << c.id;
        EXPECT_EQ(parts.serial, c.ampersandParts.serial) << c.id;
    }
}

// A serial after an '&' must be longer than one character: "…&0&2" gives an empty serial, while
// "…&0&123" keeps "123". Without VID/PID, PNP0501 yields vid 0x0501 and pid 0. The serial is then
// taken from the hardware id at the last rev_, else the last REV_, else the last Rev_, through to
// the end. That is why "rev_7&REV_0100" is taken whole.
TEST(StandardParseIdTest, InstanceIdGivesVendorProductAndSerial) {
    const struct {
        const char* instanceId;
        const char* hardwareId;
        std::uint32_t vid;
        std::uint32_t pid;
        const char* serial;
    } cases[] = {
        {"USB\\VID_0781&PID_5567\\4C530001230423116293", "USB\\VID_0781&PID_5567&REV_0100", 0x0781,
         0x5567, "4C530001230423116293"},
        // A port-generated id: the text after the last '&' is too short to be a serial.
        {"USB\\VID_0781&PID_5567\\6&2A1B3C4D&0&2", "USB\\VID_0781&PID_5567&REV_0100", 0x0781,
         0x5567, ""},
        {"USB\\VID_0781&PID_5567\\6&2A1B3C4D&0&123", "", 0x0781, 0x5567, "123"},
        // Neither a product id nor a serial: the revision of the hardware id stands in.
        {"ACPI\\PNP0501\\1", "ACPI\\VEN_PNP&DEV_0501&REV_0100", 0x0501, 0, "REV_0100"},
        // The spellings are tried in turn, lower case first, each from the end.
        {"ACPI\\PNP0501\\1", "ACPI\\PNP0501&rev_7&REV_0100", 0x0501, 0, "rev_7&REV_0100"},
        {"ACPI\\PNP0501\\1", "ACPI\\PNP0501&Rev_9", 0x0501, 0, "Rev_9"},
        {"ROOT\\XXXXXXX\\0000", "ROOT\\LEGACY", 0, 0, ""},
        {"USB\\VID", "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        // Each case is parsed afresh; ids with no usable part, such as ROOT\LEGACY or a bare
        // "USB\VID", give zeros and an empty serial.
        const UsbIdParts parts = IdentityFromInstanceId(c.instanceId, c.hardwareId);
        EXPECT_EQ(parts.vid, c.vid) << c.instanceId;
        EXPECT_EQ(parts.pid, c.pid) << c.instanceId;
        EXPECT_EQ(parts.serial, c.serial) << c.instanceId;
    }
}

// Vendor and product come from the VEN_ and PROD_ tokens after the first '\', in either case. Each
// token ends at the next '&', the next '\' or the end of the text. Ids without these tokens, or
// without a backslash, leave both names unchanged.
TEST(StandardParseIdTest, StorageChildIdNamesVendorAndProduct) {
    const struct {
        const char* childId;
        const char* vendorBefore;
        const char* productBefore;
        const char* vendor;
        const char* product;
    } cases[] = {
        {"USBSTOR\\DISK&VEN_Acme&PROD_Stick&REV_1.26\\0001", "", "", "Acme", "Stick"},
        {"USBSTOR\\disk&ven_acme&prod_stick&rev_1.26\\0001", "", "", "acme", "stick"},
        {"USBSTOR\\DISK&VEN_Acme&PROD_Stick&REV_1.26\\0001", "Known", "", "Known", "Stick"},
        {"USBSTOR\\DISK&VEN_Acme&PROD_Stick&REV_1.26\\0001", "", "Known", "Acme", "Known"},
        // The product token ends at the instance part when no revision follows.
        {"USBSTOR\\DISK&VEN_Acme&PROD_Stick\\0001", "", "", "Acme", "Stick"},
        {"USBSTOR\\DISK&VEN_Acme", "", "", "Acme", ""},
        {"USBSTOR\\DISK&Acme&Stick\\0001", "", "", "", ""},
        {"HID\\VID_046D&PID_C52B&MI_00\\7&1&0", "", "", "", ""},
        {"no backslash&VEN_Acme&PROD_Stick", "", "", "", ""},
    };
    for (const auto& c : cases) {
        std::string vendor = c.vendorBefore;
        std::string product = c.productBefore;
        // Only empty names are filled: a preset "Known" survives while the other name is still
        // read from the id.
        NamesFromChildId(c.childId, vendor, product);
        EXPECT_EQ(vendor, c.vendor) << c.childId;
        EXPECT_EQ(product, c.product) << c.childId;
    }
}

// A Port_#…Hub_# location and an empty location both yield the description; any other location
// text is used as the product name itself.
TEST(StandardParseIdTest, PortLocationNamesNothingSoTheDescriptionStandsIn) {
    EXPECT_EQ(ProductNameFromLocation("Port_#0001.Hub_#0004", "USB Mass Storage Device"),
              "USB Mass Storage Device");
    EXPECT_EQ(ProductNameFromLocation("", "USB Mass Storage Device"), "USB Mass Storage Device");
    EXPECT_EQ(ProductNameFromLocation("Front panel", "USB Mass Storage Device"), "Front panel");
}

// Decoding reads the low byte as the mode: 1 is Allowed, 2 is ReadOnly, and any other value, such
// as 0, 3 or 0xFF, is Blocked. Bit 0x100 is flag B and 0x200 is flag A; other bits, like 0x400 in
// 0x4FF, are ignored. For example, 258 = 0x102 is ReadOnly with flag B.
TEST(RightWordTest, StoredWordsReadAsModeAndFlags) {
    const struct {
        RightWord word;
        DeviceMode mode;
        bool flagB;
        bool flagA;
    } cases[] = {
        {258, DeviceMode::ReadOnly, true, false},  // 0x102
        {3, DeviceMode::Blocked, false, false},    {0x301, DeviceMode::Allowed, true, true},
        {0x201, DeviceMode::Allowed, false, true}, {0x4FF, DeviceMode::Blocked, false, false},
        {0, DeviceMode::Blocked, false, false},
    };
    for (const auto& c : cases) {
        const DecodedRight right = DecodeRightWord(c.word);
        EXPECT_EQ(right.mode, c.mode) << c.word;
        EXPECT_EQ(right.flagB, c.flagB) << c.word;
        EXPECT_EQ(right.flagA, c.flagA) << c.word;
    }
    EXPECT_EQ(MakeRightWord(DeviceMode::ReadOnly, true, false), 0x102u);
    EXPECT_EQ(MakeRightWord(DeviceMode::Allowed, true, true), 0x301u);
    // An unknown mode adds nothing to the word, so only flag A's 0x200 remains.
    EXPECT_EQ(MakeRightWord(static_cast<DeviceMode>(7), false, true), 0x200u);
}

TEST(DeviceTimeTextTest, WritesZeroPaddedUtcFields) {
    plat::time::SYSTEMTIME time;
    time.wYear = 2016;
    time.wMonth = 6;
    time.wDay = 1;
    time.wHour = 0;
    time.wMinute = 2;
    time.wSecond = 9;
    // Every field is zero-padded: month 6 becomes "06" and second 9 becomes "09".
    EXPECT_EQ(FormatDeviceTime(time), "2016-06-01 00:02:09");
}

// Date fields may be split by '-' or '/', even mixed, then a space, then time fields split by ':'.
// Single-digit fields are accepted. The first other separator stops reading and returns false,
// keeping the fields already read: a 'T' after the day leaves the date set and the time at zero.
TEST(DeviceTimeTextTest, ReadsUntilTheFirstForeignSeparatorKeepingWhatWasRead) {
    const struct {
        const char* text;
        bool ok;
        int year, month, day, hour, minute, second;
    } cases[] = {
        {"2016-06-16 10:11:12", true, 2016, 6, 16, 10, 11, 12},
        {"2016/06/16 10:11:12", true, 2016, 6, 16, 10, 11, 12},
        {"2016-06/16 1:2:3", true, 2016, 6, 16, 1, 2, 3},
        {"2016.06.16 10:11:12", false, 2016, 0, 0, 0, 0, 0},
        {"2016-06-16T10:11:12", false, 2016, 6, 16, 0, 0, 0},
        {"2016-06-16 10.11.12", false, 2016, 6, 16, 10, 0, 0},
        {"2016-06-16", false, 2016, 6, 16, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        plat::time::SYSTEMTIME time;
        // Reading starts from a zero time, so the empty text leaves every field at 0, including
        // this stale month.
        time.wMonth = 99;  // reading starts from a zero time
        EXPECT_EQ(ParseDeviceTime(c.text, time), c.ok) << c.text;
        EXPECT_EQ(time.wYear, c.year) << c.text;
        EXPECT_EQ(time.wMonth, c.month) << c.text;
        EXPECT_EQ(time.wDay, c.day) << c.text;
        EXPECT_EQ(time.wHour, c.hour) << c.text;
        EXPECT_EQ(time.wMinute, c.minute) << c.text;
        EXPECT_EQ(time.wSecond, c.second) << c.text;
    }
}

// A new object takes "now" as its first-connect time and holds only flag B as its right word. It
// is not connected and has raised no status event.
TEST(DeviceObjectTest, NewObjectIsFirstConnectedNowWithTheTraceFlag) {
    FixedClock clock;
    TestDevice device;
    EXPECT_EQ(device.FirstConnectTimeText(), "2024-03-07 04:05:09");
    EXPECT_EQ(device.CurrentRightWord(), right_word::kFlagB);
    EXPECT_EQ(device.GetClassGuid(), kUsbGuid);
    EXPECT_FALSE(device.IsConnected());
    EXPECT_FALSE(device.statusEventRaised());
}

// The steps share one device, so each "changed" value compares against the word left by the step
// before.
TEST(DeviceObjectTest, SetRightAlwaysAppliesAndTellsWhetherAnythingChanged) {
    TestDevice device;
    const struct {
        DeviceMode mode;
        bool flagB;
        bool flagA;
        bool changed;
        RightWord applied;
    } steps[] = {
        {DeviceMode::Blocked, true, false, false, 0x100},  // what a new object holds
        {DeviceMode::ReadOnly, true, false, true, 0x102},
        {DeviceMode::ReadOnly, true, false, false, 0x102},
        {DeviceMode::ReadOnly, false, false, true, 0x002},
        {DeviceMode::ReadOnly, false, true, true, 0x202},
        {DeviceMode::Allowed, false, true, true, 0x201},
        {static_cast<DeviceMode>(9), false, false, true, 0x000},
    };
    for (const auto& step : steps) {
        device.requests.clear();
        // SetRight always applies the word through ChangeDeviceStatus, even when it is unchanged,
        // and returns whether it differs. An unknown mode 9 with no flags applies 0x000.
        EXPECT_EQ(device.SetRight(step.mode, step.flagB, step.flagA), step.changed);
        EXPECT_THAT(device.requests, testing::ElementsAre(step.applied));
    }
}

TEST(DeviceObjectTest, RefreshTakesTheTwinsRunTimeDataOnlyForTheSameType) {
    TestDevice listed;
    listed.SetDevInst(5);
    listed.SetDeviceId("USB\\VID_0781&PID_5567\\OLD");
    listed.SetSerialNo("4C53");

    TestDevice twin;
    twin.SetDevInst(42);
    twin.SetDeviceId("USB\\VID_0781&PID_5567\\NEW");
    twin.SetConnectionMode(ConnectionMode::BehindUsbdwa);
    twin.SetSerialNo("other");

    TestDevice otherType(device_type::kIPhone);
    otherType.SetDevInst(77);
    // A source of another device type is refused outright: nothing is copied, and the dev-inst
    // stays at 5.
    EXPECT_FALSE(listed.RefreshNonPersistentData(otherType));
    EXPECT_EQ(listed.GetDevInst(), 5u);

    FixedClock clock;
    // For the same type, the run-time data is taken from the twin: dev-inst, device id and
    // connection mode. The connect time is stamped from the fixed clock, while the stored serial
    // is kept.
    EXPECT_TRUE(listed.RefreshNonPersistentData(twin));
    EXPECT_EQ(listed.GetDevInst(), 42u);
    EXPECT_EQ(listed.GetDeviceId(), "USB\\VID_0781&PID_5567\\NEW");
    EXPECT_EQ(listed.GetConnectionMode(), ConnectionMode::BehindUsbdwa);
    EXPECT_EQ(listed.ConnectTimeText(), "2024-03-07 04:05:09");
    EXPECT_EQ(listed.GetSerialNo(), "4C53");
}

TEST(DeviceObjectTest, IdentityIgnoresCaseOfTextsButNotIdsOrClassGuid) {
    auto make = [](const plat::GUID& guid) {
        auto device = std::make_unique<TestDevice>(device_type::kUsbStorage, guid);
        device->SetVid(0x0781);
        device->SetPid(0x5567);
        device->SetSerialNo("4c53abc");
        device->SetClass("USB");
        device->SetService("USBSTOR");
        return device;
    };
    const auto base = make(kUsbGuid);
    auto same = make(kUsbGuid);
    same->SetSerialNo("4C53ABC");
    same->SetClass("usb");
    same->SetService("usbstor");
    same->SetDescription("differs, but is no part of the identity");
    // Class GUID, vid and pid must match exactly. Serial, class and service are compared without
    // case, and the description plays no part.
    EXPECT_TRUE(base->IsSameDevice(*same));

    auto otherGuid = make(kDiskGuid);
    auto otherPid = make(kUsbGuid);
    otherPid->SetPid(0x5568);
    auto otherVid = make(kUsbGuid);
    otherVid->SetVid(0x0782);
    auto otherSerial = make(kUsbGuid);
    otherSerial->SetSerialNo("4c53abd");
    auto otherService = make(kUsbGuid);
    otherService->SetService("WUDFRd");
    auto otherClass = make(kUsbGuid);
    otherClass->SetClass("WPD");
    // Each object differs from base in exactly one identity field, so every comparison must fail.
    for (const TestDevice* other : {otherGuid.get(), otherPid.get(), otherVid.get(),
                                    otherSerial.get(), otherService.get(), otherClass.get()}) {
        EXPECT_FALSE(base->IsSameDevice(*other));
    }
}

TEST(DeviceObjectTest, IsOnUsbBusForTheGivenBusText) {
    TestDevice device;
    // Only "USB" and "IUSB3" count, in any case; the match is whole-text, so "USB3" and "USBSTOR"
    // fail.
    for (const char* bus : {"USB", "usb", "IUSB3", "iusb3"}) EXPECT_TRUE(device.IsOnUsbBus(bus));
    for (const char* bus : {"PCI", "USBSTOR", "", "USB3"}) EXPECT_FALSE(device.IsOnUsbBus(bus));
    // Without a node there is no parent bus to ask.
    EXPECT_FALSE(device.IsOnUsbBus());
    std::string bus = "stale";
    // Node 0 fails and empties the output text rather than leaving the stale value.
    EXPECT_FALSE(DeviceObject::DetermineParentBus(0, bus));
    EXPECT_EQ(bus, "");
}

// A device with every field set, as the device list holds one.
void FillSample(TestDevice& device) {
    device.SetClass("USB");
    device.SetEnumerator("USB");
    device.SetService("USBSTOR");
    device.SetDeviceId("USB\\VID_0781&PID_5567\\4C530001230423116293");
    device.SetHardwareId("USB\\VID_0781&PID_5567&REV_0100");
    device.SetDescription("Bob's \"stick\"");
    device.SetFriendlyName("SanDisk Cruzer");
    device.SetVid(0x0781);
    device.SetPid(0x5567);
    device.SetSerialNo("4C530001230423116293");
    device.SetVendorName("SanDisk Corp.");
    device.SetProductName("Cruzer Blade");
    device.SetUserDescription("it's Bob's");
    device.SetParentBus("USB");
    device.SetTrusted(true);
    device.SetConnected(true);
    device.SetDevInst(0x1234);
    device.SetCapacity(16008609792ULL);
    device.SetVolumePaths({u"E:\\", u"F:\\"});
    device.SetConnectionMode(ConnectionMode::Internal);
    device.SetConnectTimeText("2024-03-07 04:05:09");
    device.SetFirstConnectTimeText("2024-03-01 10:00:00");
    // ReadOnly with both flags makes word 0x302; Describe, the row and a reload all show this
    // value.
    device.SetRight(DeviceMode::ReadOnly, true, true);
}

TEST(DeviceObjectTest, DescribeLaysOutEveryField) {
    TestDevice device;
    FillSample(device);
    const std::string text = device.Describe();
    // The header prints the type name, the type number, the dev-inst 0x1234 in decimal (4660) and
    // the object's address. The class GUID is printed in lower case inside braces. Control mode 2
    // is what TestDevice returns. Each volume path is followed by ", ", so an empty slot precedes
    // "capacity".
    const std::regex layout(
        "Device: USB Storage Device\\(1\\) 4660 ([0-9A-F]{16})\n"
        "\tinstance_path: USB\\\\VID_0781&PID_5567\\\\4C530001230423116293\n"
        "\tclass: USB, \\{36fc9e60-c465-11cf-8056-444553540000\\}\n"
        "\tenumerator: USB\n"
        "\tservice: USBSTOR\n"
        "\thw_id: USB\\\\VID_0781&PID_5567&REV_0100\n"
        "\tdescription: Bob's \"stick\"\n"
        "\tfriendly_name: SanDisk Cruzer\n"
        "\tvid, pid, sn: 0781,5567,4C530001230423116293\n"
        "\tvendor/product: SanDisk Corp./Cruzer Blade\n"
        "\tcontrol_mode: 2, last_right: 0x00000302, connected: 1\n"
        "\tletters: E:\\\\, F:\\\\, , capacity: 16008609792\n"
        "\tconnection_mode: 1, last_connect_time: 2024-03-07 04:05:09\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, layout)) << text;
    char address[32];
    // The address is printed as sixteen upper-case hex digits, the same form the header must use.
    std::snprintf(address, sizeof address, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&device)));
    EXPECT_EQ(match[1].str(), address);
}

TEST(DeviceObjectTest, DescribeIsCutAt2047Characters) {
    TestDevice device;
    device.SetDescription(std::string(3000, 'd'));
    const std::string text = device.Describe();
    // 3000 description characters push the text past the limit, so it is cut to exactly 2047 bytes
    // and still ends inside the description.
    EXPECT_EQ(text.size(), 2047u);
    EXPECT_EQ(text.back(), 'd');
    // A cut never leaves half of a multi-byte character behind.
    std::string accented;
    for (int i = 0; i < 1500; ++i) accented += "\xC3\xA9";  // é
    device.SetDescription(accented);
    const std::string cut = device.Describe();
    EXPECT_LE(cut.size(), 2047u);
    // 1500 two-byte characters make 3000 bytes. The cut must land on a character boundary, so the
    // text may be shorter than 2047 but still ends with a whole character.
    EXPECT_EQ(cut.substr(cut.size() - 2), "\xC3\xA9");
}

TEST(DeviceObjectTest, LogRecordTakesTheDeviceAndClearsTheRest) {
    TestDevice device(device_type::kWebcam);
    FillSample(device);
    DevicesLogRow record;
    record.m_szMachineName = "PC-1";
    record.m_szUserName = "bob";
    record.m_szFileName = "E:\\a.txt";
    record.m_szFileType = "Text";
    record.m_dwFileNameType = 3;
    record.evtType = 101;
    // Device fields are copied in. Machine, user, file name, file type and file-name type are
    // cleared, and the event type is left as set.
    device.FillLogRecord(record);
    EXPECT_EQ(record.m_dwPid, 0x5567u);
    EXPECT_EQ(record.m_dwVid, 0x0781u);
    EXPECT_EQ(record.m_szSerialNo, "4C530001230423116293");
    EXPECT_EQ(record.m_bEnabled, 2u);  // the mode, without the flags
    EXPECT_EQ(record.m_szDescription, "Bob's \"stick\"");
    EXPECT_EQ(record.m_szFriendlyName, "SanDisk Cruzer");
    EXPECT_EQ(record.m_szProductName, "Cruzer Blade");
    EXPECT_EQ(record.m_szVendorName, "SanDisk Corp.");
    EXPECT_EQ(record.m_dwDeviceType, device_type::kWebcam);
    EXPECT_EQ(record.m_dwDeviceSize, 16008609792ULL);
    EXPECT_EQ(record.m_szMachineName, "");
    EXPECT_EQ(record.m_szUserName, "");
    EXPECT_EQ(record.m_szFileName, "");
    EXPECT_EQ(record.m_szFileType, "");
    EXPECT_EQ(record.m_dwFileNameType, 0u);
    EXPECT_EQ(record.evtType, 101u);  // the event's own part stays
}

// The devices table in a database of its own, written with the row statement and read back
// column by column.
class DevicesRowTest : public testing::Test {
protected:
    DevicesRowTest() {
        sqlite3_open(":memory:", &db_);
        // Each test gets a fresh in-memory database holding only the devices table, built from a
        // default table object's create statement.
        Exec(CDevicesTable().CreateSql());
    }
    ~DevicesRowTest() override { sqlite3_close(db_); }

    // An ASSERT inside a helper ends only the helper, so the caller keeps running; the SQLite
    // message and the statement are printed to explain the failure.
    void Exec(const std::string& sql) {
        char* message = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "") << "\n"
            << sql;
    }

    // Columns are read by position, 0 through 22, so this order must follow the table's column
    // order. Exactly one row is expected.
    DeviceRow ReadBack() {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, "SELECT * FROM devices", -1, &stmt, nullptr);
        DeviceRow row;
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        auto text = [&](int column) {
            const auto* value = sqlite3_column_text(stmt, column);
            // A NULL column reads as an empty string instead of a null pointer being turned into a
            // string.
            return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
        };
        auto number = [&](int column) { return sqlite3_column_int64(stmt, column); };
        row.m_szClass = text(0);
        row.m_szEnumerator = text(1);
        row.m_szService = text(2);
        row.m_Guid = text(3);
        row.m_szDeviceId = text(4);
        row.m_szHardwareID = text(5);
        row.m_szDescription = text(6);
        row.m_szFriendlyName = text(7);
        row.m_dwPid = static_cast<std::uint32_t>(number(8));
        row.m_dwVid = static_cast<std::uint32_t>(number(9));
        row.m_szSerialNo = text(10);
        row.m_szVendorName = text(11);
        row.m_szProductName = text(12);
        row.m_bEnabled = static_cast<std::uint32_t>(number(13));
        row.m_szUserDescription = text(14);
        row.m_Connected = static_cast<std::uint32_t>(number(15));
        row.m_dwDevInst = static_cast<std::uint32_t>(number(16));
        row.m_dwDeviceType = static_cast<std::uint32_t>(number(17));
        row.m_deviceCapacity = static_cast<std::uint64_t>(number(18));
        row.m_connectTime = text(19);
        row.m_parentBus = text(20);
        row.m_trusted = static_cast<std::uint32_t>(number(21));
        row.m_firstConnect = text(22);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
        return row;
    }

    sqlite3* db_ = nullptr;
};

TEST_F(DevicesRowTest, AStoredDeviceLoadsBackWithItsTextsRightAndTimes) {
    TestDevice device(device_type::kUsbStorage, kDiskGuid);
    FillSample(device);
    device.SetClass("Odd'Class");
    // The row is written as SQL text, so the single quote in the class must be quoted for the
    // statement to run and the value to round-trip.
    Exec(CDevicesTable(device.ToRow()).RowSql());

    const DeviceRow row = ReadBack();
    // The row keeps the class GUID in upper case inside braces, unlike Describe's lower case.
    EXPECT_EQ(row.m_Guid, "{4D36E967-E325-11CE-BFC1-08002BE10318}");
    EXPECT_EQ(row.m_bEnabled, 0x302u);
    EXPECT_EQ(row.m_dwDevInst, 0x1234u);
    EXPECT_EQ(row.m_dwDeviceType, 1u);
    EXPECT_EQ(row.m_connectTime, "2024-03-07 04:05:09");
    EXPECT_EQ(row.m_firstConnect, "2024-03-01 10:00:00");

    TestDevice loaded(device_type::kUsbStorage, kUsbGuid);
    loaded.SetDevInst(99);
    // Loading replaces the class GUID given at construction and resets the dev-inst of 99 to 0.
    loaded.LoadFromRow(row);
    EXPECT_TRUE(loaded.IsSameDevice(device));
    EXPECT_EQ(loaded.GetClass(), "Odd'Class");
    EXPECT_EQ(loaded.GetClassGuid(), kDiskGuid);
    EXPECT_EQ(loaded.GetEnumerator(), "USB");
    EXPECT_EQ(loaded.GetDeviceId(), device.GetDeviceId());
    EXPECT_EQ(loaded.GetHardwareId(), device.GetHardwareId());
    EXPECT_EQ(loaded.GetDescription(), "Bob's \"stick\"");
    EXPECT_EQ(loaded.GetFriendlyName(), "SanDisk Cruzer");
    EXPECT_EQ(loaded.GetVendorName(), "SanDisk Corp.");
    EXPECT_EQ(loaded.GetProductName(), "Cruzer Blade");
    EXPECT_EQ(loaded.GetUserDescription(), "it's Bob's");
    EXPECT_EQ(loaded.GetParentBus(), "USB");
    EXPECT_EQ(loaded.GetMode(), DeviceMode::ReadOnly);
    EXPECT_TRUE(loaded.GetFlagB());
    EXPECT_TRUE(loaded.GetFlagA());
    EXPECT_TRUE(loaded.IsConnected());
    EXPECT_TRUE(loaded.IsTrusted());
    EXPECT_EQ(loaded.GetCapacity(), 16008609792ULL);
    EXPECT_EQ(loaded.ConnectTimeText(), "2024-03-07 04:05:09");
    EXPECT_EQ(loaded.FirstConnectTimeText(), "2024-03-01 10:00:00");
    EXPECT_EQ(loaded.GetDevInst(), 0u);  // a stored handle means nothing after a restart
}

// Any non-zero connected or trusted value reads as true. Word 258 decodes to ReadOnly with flag B.
// A date using '/' loads whole, while '.' stops reading after the year, and the partial zero
// fields are kept.
TEST(DeviceRowReadTest, StoredValuesAreReadLeniently) {
    DeviceRow row;
    row.m_bEnabled = 258;
    row.m_Connected = 7;
    row.m_trusted = 2;
    row.m_connectTime = "2016/06/16 10:11:12";
    row.m_firstConnect = "2016.06.16 10:11:12";
    TestDevice device;
    device.LoadFromRow(row);
    EXPECT_EQ(device.GetMode(), DeviceMode::ReadOnly);
    EXPECT_TRUE(device.GetFlagB());
    EXPECT_FALSE(device.GetFlagA());
    EXPECT_TRUE(device.IsConnected());
    EXPECT_TRUE(device.IsTrusted());
    EXPECT_EQ(device.ConnectTimeText(), "2016-06-16 10:11:12");
    EXPECT_EQ(device.FirstConnectTimeText(), "2016-00-00 00:00:00");

    row.m_bEnabled = 3;
    // A second load overwrites the flags from the first: word 3 gives Blocked with both flags
    // clear.
    device.LoadFromRow(row);
    EXPECT_EQ(device.GetMode(), DeviceMode::Blocked);
    EXPECT_FALSE(device.GetFlagB());
    EXPECT_FALSE(device.GetFlagA());
}

TEST(NetworkShareDeviceTest, IsANetworkShareThatRefusesEveryRight) {
    // Unnamed returns a reference to a shared instance rather than a new object.
    NetworkShareDevice& device = NetworkShareDevice::Unnamed();
    EXPECT_EQ(device.GetDeviceType(), device_type::kNetworkShare);
    EXPECT_STREQ(DeviceTypeName(device.GetDeviceType()), "Network Share");
    EXPECT_EQ(device.GetControlMode(), ControlMode::Driver);
    EXPECT_TRUE(device.IsDeviceOfClass());
    // Network shares refuse every right: even Allowed with flag B is rejected with false.
    EXPECT_FALSE(device.ChangeDeviceStatus(MakeRightWord(DeviceMode::Allowed, true, false)));
    EXPECT_EQ(device.GetVendorName(), "Microsoft");
    EXPECT_EQ(device.GetProductName(), "Network Share");
}

}  // namespace
