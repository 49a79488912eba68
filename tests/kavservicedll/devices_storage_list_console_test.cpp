// The device list as the console and the filter client use it: enabling, disabling, deleting
// and describing a device by position, the device report, and the look-ups by volume path and
// instance id with what the filter client found of a device's volumes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devices_storage_list_test_support.h"
#include "kavservicedll/devices/DevicesStorageList.h"
#include "platform/text.h"

namespace {

using liststest::DevicesStorageListTest;
using liststest::FixtureDevice;
using rightstest::Entry;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests of the device list as the console and filter client drive it, each using a fixture that
// connects `FixtureDevice` objects, waits with `Settle` for queued work, reads stored rows through
// `DeviceRows` and collects sent events with `ValueEvents`. Positions passed to the list count
// from 0 in connection order, and a position past the last device is refused. `Split` cuts reports
// into lines and fields; `std::getline` yields no part after a final separator, so it adds the
// empty last field itself.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // Without this, "a\t" would split to {"a"} and a report whose last field is empty would seem
    // one field short; with it the result is {"a", ""}, while an empty text gives no parts.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

TEST_F(DevicesStorageListTest, DisableAndEnableSwitchTheDeviceAtAPositionSaveItAndTellItsMode) {
    FixtureDevice* const first = Connect(std::make_unique<FixtureDevice>(1, "FIRST"));
    FixtureDevice* const second = Connect(std::make_unique<FixtureDevice>(1, "SECOND"));
    FixtureDevice* const third = Connect(std::make_unique<FixtureDevice>(1, "THIRD"));
    // Flags of an earlier right: the console's right traces and uses no white list.
    for (FixtureDevice* device : {first, second, third}) {
        // `ForgetGiven` then clears what this earlier right recorded, so `Given` afterwards shows
        // only what the console's calls hand over.
        device->SetRight(DeviceMode::ReadOnly, false, true);
        device->ForgetGiven();
    }
    Settle();
    dbtest::Rows rows = DeviceRows("m_szSerialNo, m_bEnabled");
    ASSERT_EQ(rows.size(), 3u);
    // The stored value is the right word given to the device: 0x100 is 256 for the disabled first
    // device and 0x101 is 257 for the enabled third; the second row keeps its value.
    rows[0][1] = "256";
    rows[2][1] = "257";
    // Mode events sent while connecting are counted here and cut off later, so that only the two
    // from these calls are checked.
    const size_t before = ValueEvents(event::kDeviceModeChanged).size();

    EXPECT_TRUE(devices->DisableDevice(0));
    EXPECT_THAT(first->Given(), ElementsAre(0x100u));
    EXPECT_EQ(first->GetMode(), DeviceMode::Blocked);
    EXPECT_TRUE(devices->EnableDevice(2));
    EXPECT_THAT(third->Given(), ElementsAre(0x101u));
    EXPECT_EQ(third->GetMode(), DeviceMode::Allowed);
    EXPECT_EQ(DeviceRows("m_szSerialNo, m_bEnabled"), rows);

    // Positions count from 0; the third device is the last.
    EXPECT_FALSE(devices->DisableDevice(3));
    EXPECT_FALSE(devices->EnableDevice(3));
    Settle();
    // Clearing the words from the accepted calls leaves `Given` empty only if the refused calls
    // for position 3 handed over nothing.
    for (FixtureDevice* device : {first, third}) device->ForgetGiven();
    EXPECT_THAT(first->Given(), IsEmpty());
    EXPECT_THAT(second->Given(), IsEmpty());
    EXPECT_THAT(third->Given(), IsEmpty());
    auto modeEvents = ValueEvents(event::kDeviceModeChanged);
    modeEvents.erase(modeEvents.begin(), modeEvents.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(modeEvents.size(), 2u);
    // Value 0 goes with the disabled device and 1 with the enabled one, in call order.
    EXPECT_EQ(modeEvents[0].value, 0);
    EXPECT_EQ(modeEvents[0].device, first);
    EXPECT_EQ(modeEvents[1].value, 1);
    EXPECT_EQ(modeEvents[1].device, third);
}

TEST_F(DevicesStorageListTest, DeleteDeviceRemovesItsRowAndItFromTheListButKeepsTheObjectAlive) {
    FixtureDevice* const quoted = Connect(std::make_unique<FixtureDevice>(1, "O'Brien"));
    // The same identifiers under another device type are another device.
    auto readerDevice = std::make_unique<FixtureDevice>(12, "O'Brien");
    readerDevice->SetClass("MTD");
    readerDevice->SetService("sdbus");
    FixtureDevice* const reader = Connect(std::move(readerDevice));
    FixtureDevice* const other = Connect(std::make_unique<FixtureDevice>(1, "OTHER"));
    // The flag outlives the device, so the test can see when the object is destroyed without
    // touching it.
    const auto destroyed = quoted->DestroyedFlag();
    dbtest::StatementTrace trace(*database);

    EXPECT_TRUE(devices->DeleteDevice(0));

    // The quote in the serial number is doubled inside the SQL literal, and the device type is
    // part of the key, so the type-12 row with the same identifiers stays.
    EXPECT_THAT(trace.statements(),
                Contains("DELETE FROM devices WHERE m_dwPid = '21863' AND m_dwVid = '1921' AND "
                         "m_szSerialNo = 'O''Brien'  AND m_dwDeviceType = '1' "));
    EXPECT_EQ(DeviceRows("m_szSerialNo, m_dwDeviceType"),
              (dbtest::Rows{{"O'Brien", "12"}, {"OTHER", "1"}}));
    ASSERT_EQ(devices->Count(), 2u);
    EXPECT_EQ(devices->GetAt(0), reader);
    EXPECT_EQ(devices->GetAt(1), other);
    // With the quoted device gone, the reader is the only remaining match for this instance id.
    EXPECT_EQ(devices->FindByInstanceId("USB\\VID_0781&PID_5567\\O'Brien"), reader);
    // Two devices remain, so 2 is past the end.
    EXPECT_FALSE(devices->DeleteDevice(2));

    // An event queued before the deletion may still name the device.
    EXPECT_FALSE(*destroyed);
    const DeviceValuePayload trusted{1, quoted};
    events->SendMessageW(event::kTrustedDevice, &trusted, sizeof trusted);
    Settle();
    const auto found = ValueEvents(event::kTrustedAppFound);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].device, quoted);
    EXPECT_FALSE(*destroyed);

    // The event queue is dropped before the list; only when the list ends is the deleted object
    // destroyed.
    events.reset();
    devices.reset();
    EXPECT_TRUE(*destroyed) << "the list's end destroys it";
}

TEST_F(DevicesStorageListTest, SetUserDescriptionStoresTheTextAsUtf8AndSavesIt) {
    FixtureDevice* const device = Connect(std::make_unique<FixtureDevice>(1, "DESCRIBED"));

    // The UTF-16 text becomes UTF-8 bytes: U+00FC turns into C3 BC and U+2603 into E2 98 83, and
    // the apostrophe is stored unchanged.
    EXPECT_TRUE(devices->SetUserDescription(0, u"B\u00FCro \u2603 l'armoire"));
    EXPECT_EQ(device->GetUserDescription(), "B\xC3\xBCro \xE2\x98\x83 l'armoire");
    EXPECT_EQ(DeviceRows("m_szUserDescription"),
              (dbtest::Rows{{"B\xC3\xBCro \xE2\x98\x83 l'armoire"}}));

    // No description clears both the device's text and its stored column to empty.
    EXPECT_TRUE(devices->SetUserDescription(0, std::nullopt));
    EXPECT_EQ(device->GetUserDescription(), "");
    EXPECT_EQ(DeviceRows("m_szUserDescription"), (dbtest::Rows{{""}}));

    // Only position 0 exists.
    EXPECT_FALSE(devices->SetUserDescription(1, u"nobody"));
}

TEST_F(DevicesStorageListTest, ListAllOfAnEmptyListIsEmpty) {
    EXPECT_EQ(devices->ListAll(), "");
}

TEST_F(DevicesStorageListTest, ListAllWritesOneTabSeparatedLineOfTwentyThreeFieldsPerDevice) {
    const std::string serial = "4C530001230423116293";
    // The stored entry's value 10 appears as the fifteenth field of the stick's line.
    SetRows({Entry(1, 0x0781, 0x5567, serial, 10)});
    FixtureDevice* const stick = Connect(std::make_unique<FixtureDevice>(1, serial));
    stick->SetEnumerator("USB");
    stick->SetHardwareId("USB\\VID_0781&PID_5567&REV_0100");
    stick->SetDescription("USB Mass Storage Device");
    stick->SetFriendlyName("SanDisk Cruzer");
    stick->SetVendorName("SanDisk Corp.");
    stick->SetProductName("Cruzer Blade");
    stick->SetUserDescription("desk drawer");
    stick->SetCapacity(16008609792);
    stick->SetVolumePaths({u"E:\\", u"F:\\data\\"});
    stick->SetConnectionMode(ConnectionMode::BehindUsbdwa);
    ASSERT_TRUE(stick->SetConnectTimeText("2024-03-05 07:08:09"));
    FixtureDevice* const absent =
        Connect(std::make_unique<FixtureDevice>(device_type::kCardReaderMtd, "READER"));
    // The disconnected reader reports 0 in the connection field and no volumes.
    devices->SetDisconnected(*absent);
    ASSERT_TRUE(absent->SetConnectTimeText("2023-12-31 23:59:58"));
    Settle();

    const std::string report = devices->ListAll();

    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), '\n');
    // The final newline is cut before splitting, so two devices give two lines and no empty third
    // one.
    const std::vector<std::string> lines = Split(report.substr(0, report.size() - 1), '\n');
    ASSERT_EQ(lines.size(), 2u) << report;
    EXPECT_THAT(
        Split(lines[0], '\t'),
        ElementsAre("1", "USB", "USB", "USBSTOR", "{36FC9E60-C465-11CF-8056-444553540000}",
                    "USB\\VID_0781&PID_5567\\4C530001230423116293",
                    "USB\\VID_0781&PID_5567&REV_0100", "USB Mass Storage Device", "SanDisk Cruzer",
                    "1921", "21863", serial, "SanDisk Corp.", "Cruzer Blade", "10", "desk drawer",
                    "1", "1", "16008609792", "EF", "2", "705D", "2024-03-05 07:08:09"));
    // Empty texts stay fields of their own.
    EXPECT_THAT(
        Split(lines[1], '\t'),
        ElementsAre("2", "USB", "", "USBSTOR", "{36FC9E60-C465-11CF-8056-444553540000}",
                    "USB\\VID_0781&PID_5567\\READER", "", "", "", "1921", "21863", "READER", "", "",
                    "0", "", "12", "0", "0", "", "0", "FF60", "2023-12-31 23:59:58"));
}

TEST_F(DevicesStorageListTest, FindByVolumePathPrefersAConnectedDeviceAndElseTakesTheLast) {
    const struct {
        const char* serial;
        bool connected;
        std::vector<std::u16string> volumes;
    } listed[] = {
        {"E-OLD", false, {u"E:\\"}},     {"E-NOW", true, {u"D:\\", u"E:\\"}},
        {"F-NOW", true, {u"F:\\"}},      {"F-OLD", false, {u"F:\\"}},
        {"G-OLDER", false, {u"G:\\"}},   {"G-OLD", false, {u"G:\\"}},
        {"H-SUB", true, {u"H:\\sub\\"}}, {"DIGIT", true, {u"2:\\"}},
    };
    // Order matters: where several devices claim a drive, the expected answer depends on their
    // positions and connection states.
    for (const auto& l : listed) {
        FixtureDevice* const device = Connect(std::make_unique<FixtureDevice>(1, l.serial));
        if (!l.connected) devices->SetDisconnected(*device);
        device->SetVolumePaths(l.volumes);
    }
    Settle();
    const struct {
        std::u16string path;
        const char* found;  // the serial number; none when null
    } cases[] = {
        {u"E:\\docs\\a.txt", "E-NOW"},
        {u"e:\\DOCS", "E-NOW"},
        {u"D:\\", "E-NOW"},
        {u"F:\\f.txt", "F-NOW"},
        {u"G:\\x", "G-OLD"},
        {u"H:\\SUB\\file", "H-SUB"},
        {u"H:\\other", nullptr},
        {u"H:", nullptr},
        {u"Z:\\", nullptr},
        {u"", nullptr},
        {u"2:\\file", nullptr},
    };
    for (const auto& c : cases) {
        const DeviceObject* const device = devices->FindByVolumePath(c.path);
        const std::string path = plat::text::ToUtf8(c.path);
        if (!c.found) {
            EXPECT_EQ(device, nullptr) << path;
            continue;
        }
        ASSERT_NE(device, nullptr) << path;
        EXPECT_EQ(device->GetSerialNo(), c.found) << path;
    }
}

TEST_F(DevicesStorageListTest, SetCapacityAndVolumesUpdatesTheDeviceWithThatInstanceId) {
    FixtureDevice* const device = Connect(std::make_unique<FixtureDevice>(1, "SIZED"));
    const std::string id = "usb\\vid_0781&pid_5567\\sized";  // compared without regard to case
    const struct {
        const char* name;
        std::string instanceId;
        std::uint64_t capacity;
        std::vector<std::u16string> volumes;
        bool found;
        std::uint64_t storedCapacity;
        std::vector<std::u16string> storedVolumes;
        size_t writes;
    } cases[] = {
        {"nothing found", id, 0, {}, false, 0, {}, 0},
        {"unknown device", "USB\\VID_0781&PID_5567\\NOBODY", 1000, {u"E:\\"}, false, 0, {}, 0},
        {"first report", id, 1000, {u"E:\\"}, true, 1000, {u"E:\\"}, 1},
        {"same capacity", id, 1000, {u"F:\\"}, true, 1000, {u"F:\\"}, 0},
        {"volumes only", id, 0, {u"G:\\", u"H:\\"}, true, 1000, {u"G:\\", u"H:\\"}, 0},
        {"grown", id, 2000, {}, true, 2000, {}, 1},
    };
    // The cases share one device and run in order, so each starts from the capacity and volumes
    // the one before left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dbtest::StatementTrace trace(*database);
        // A capacity of 0 leaves the stored capacity as it was, while the volumes are replaced
        // every time the device is found, even by an empty list as in "grown". A row is written
        // only when the capacity changes, from 0 to 1000 and then to 2000.
        EXPECT_EQ(devices->SetCapacityAndVolumes(c.instanceId, c.capacity, c.volumes), c.found);
        EXPECT_EQ(device->GetCapacity(), c.storedCapacity);
        EXPECT_EQ(device->GetVolumePaths(), c.storedVolumes);
        EXPECT_EQ(RowWrites(trace), c.writes);
        // The stored row follows the device's capacity, so a case that writes nothing leaves the
        // earlier value in place.
        EXPECT_EQ(DeviceRows("m_deviceCapacity"),
                  (dbtest::Rows{{std::to_string(c.storedCapacity)}}));
    }
}

}  // namespace
