// The device list as enumeration and the rights engine drive it: devices met in a walk, what
// it announces and saves for them, the devices marked absent after a walk, the stored devices
// it loads, the mode each right code gives, and the handlers of the rights engine's events.
#include "kavservicedll/devices/DevicesStorageList.h"

#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices_storage_list_test_support.h"
#include "filter_client_support.h"
#include "kavservicedll/devices/DeviceTimeText.h"
#include "kavservicedll/devices/classes/UsbMassStorageDevice.h"
#include "platform/net.h"
#include "platform/time.h"
#include "support/command.h"
#include "support/model_edit.h"

namespace {

using liststest::DevicesStorageListTest;
using liststest::FixtureDevice;
using liststest::SeenStatus;
using liststest::SeenValue;
using plat::setup::DN_HAS_PROBLEM;
using plat::setup::DN_STARTED;
using rightstest::Entry;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Vendor ID that the list treats like a storage reader's: in the SetConnected cases below, a
// volume-filtered type-1 device with it is announced again on each walk, like the type-12 reader.
constexpr std::uint32_t kSanDiskReaderVendor = 0x0411;

// Gives the current system time as FormatDeviceTime writes it, so a time the list took for itself
// can be bracketed between two calls; the string comparisons rely on this text sorting in time
// order, as "2001-02-03 04:05:06" does.
std::string NowText() {
    plat::time::SYSTEMTIME now;
    plat::time::GetSystemTime(now);
    return FormatDeviceTime(now);
}

TEST_F(DevicesStorageListTest, SetConnectedTakesANewDeviceSavesItAndAnnouncesItConnected) {
    auto device = std::make_unique<FixtureDevice>(device_type::kUsbStorage, "NEW");
    // An old time is set first, so the bracketing checks below show that SetConnected replaced it
    // with the time of the walk.
    ASSERT_TRUE(device->SetConnectTimeText("2001-02-03 04:05:06"));
    // The raw pointer is kept because the unique_ptr is moved into the list, and the checks need
    // to find this same object there.
    FixtureDevice* const raw = device.get();
    std::unique_ptr<DeviceObject> candidate = std::move(device);
    const std::string before = NowText();

    // SetConnected takes the unique_ptr by reference and returns true only for a device that was
    // not listed yet.
    EXPECT_TRUE(devices->SetConnected(candidate, DN_STARTED, false));

    EXPECT_EQ(candidate, nullptr) << "the list owns the device now";
    ASSERT_EQ(devices->Count(), 1u);
    EXPECT_EQ(devices->GetAt(0), raw);
    EXPECT_TRUE(raw->IsConnected());
    EXPECT_GE(raw->ConnectTimeText(), before);
    EXPECT_LE(raw->ConnectTimeText(), NowText());
    // The row is checked before Settle, so the save has to happen inside SetConnected; only the
    // status event is read after Settle.
    EXPECT_EQ(DeviceRows("m_szSerialNo, m_Connected, m_szDeviceId"),
              (dbtest::Rows{{"NEW", "1", "USB\\VID_0781&PID_5567\\NEW"}}));
    Settle();
    const auto status = StatusEvents();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].status, device_status::kConnected);
    EXPECT_EQ(status[0].device, raw);
    EXPECT_EQ(status[0].reapply, 0);
}

// A device already listed and connected, met again in a walk.
TEST_F(DevicesStorageListTest, SetConnectedAnnouncesAConnectedDeviceAgainOnlyWhenItsRightNeedsIt) {
    // Each case gives a listed device's type, control mode, vendor ID, right and node status, and
    // whether a volume arrived. It then says whether meeting it again announces it, and whether
    // that announcement asks for the right to be applied again.
    const struct {
        const char* name;
        DeviceType type;
        ControlMode control;
        std::uint32_t vid;
        DeviceMode mode;
        plat::DWORD nodeStatus;
        bool volumeArrived;
        bool announced;
        bool reapply;
    } cases[] = {
        {"allowed", 1, ControlMode::VolumeFilter, 0x0781, DeviceMode::Allowed, DN_STARTED, false,
         false, false},
        {"read-only node", 22, ControlMode::Driver, 0x05AC, DeviceMode::ReadOnly, DN_STARTED, false,
         false, false},
        // Blocked but running again: its node must be switched off again.
        {"blocked node running", 22, ControlMode::Driver, 0x05AC, DeviceMode::Blocked, DN_STARTED,
         false, true, true},
        {"blocked node enabled first", 1, ControlMode::DriverThenVolumeFilter, 0x0E8D,
         DeviceMode::Blocked, DN_STARTED, false, true, true},
        {"blocked node switched off", 22, ControlMode::Driver, 0x05AC, DeviceMode::Blocked,
         DN_HAS_PROBLEM, false, false, false},
        // Without the filter driver nothing holds a blocked volume back.
        {"blocked volumes, no filter", 1, ControlMode::VolumeFilter, 0x0781, DeviceMode::Blocked,
         DN_STARTED, false, true, true},
        // Storage controllers and readers whose disks come and go are checked again.
        {"SATA controller", 25, ControlMode::VolumeFilter, 0x8086, DeviceMode::Allowed, DN_STARTED,
         false, true, true},
        {"SATA controller, volume arrived", 25, ControlMode::VolumeFilter, 0x8086,
         DeviceMode::Allowed, DN_STARTED, true, true, true},
        {"MTD reader", 12, ControlMode::VolumeFilter, 0x1234, DeviceMode::Allowed, DN_STARTED,
         false, true, true},
        // The filter client answers the volume itself: announced, but not re-applied.
        {"MTD reader, volume arrived", 12, ControlMode::VolumeFilter, 0x1234, DeviceMode::Allowed,
         DN_STARTED, true, true, false},
        {"reader vendor", 1, ControlMode::VolumeFilter, kSanDiskReaderVendor, DeviceMode::Allowed,
         DN_STARTED, false, true, true},
        {"reader vendor, volume arrived", 1, ControlMode::VolumeFilter, kSanDiskReaderVendor,
         DeviceMode::Allowed, DN_STARTED, true, true, false},
        {"MTD reader with a problem, volume arrived", 12, ControlMode::VolumeFilter, 0x1234,
         DeviceMode::Allowed, DN_HAS_PROBLEM, true, true, false},
        // Only volume-filtered storage is checked again.
        {"SATA controller switched by node", 25, ControlMode::Driver, 0x8086, DeviceMode::Allowed,
         DN_STARTED, false, false, false},
    };
    // The list persists from case to case, so each case counts only the events that come after its
    // own device was listed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fourth argument is the class's trust-level flag, and the last two are the vendor and
        // product IDs.
        FixtureDevice* const listed = Connect(
            std::make_unique<FixtureDevice>(c.type, c.name, c.control, false, c.vid, 0x0001));
        listed->SetRight(c.mode, true, false);
        // Rights handed out while the device was being listed are forgotten, so the case sees only
        // what SetConnected itself triggers.
        listed->ForgetGiven();
        const size_t eventsBefore = StatusEvents().size();
        // The twin has the same identity under a new device ID. It stands for the device met again
        // in a walk.
        std::unique_ptr<DeviceObject> twin = listed->Twin("USB\\MET-AGAIN\\1");
        const DeviceObject* const twinObject = twin.get();
        // The trace counts the statements that write rows. An announcement saves the row at once,
        // which is why the announced case is checked before Settle.
        dbtest::StatementTrace trace(*database);

        // This returns false because the device is already listed. It also means the list does not
        // take ownership of the twin.
        EXPECT_FALSE(devices->SetConnected(twin, c.nodeStatus, c.volumeArrived));

        EXPECT_EQ(twin.get(), twinObject) << "the twin stays the caller's";
        EXPECT_EQ(listed->GetDeviceId(), "USB\\MET-AGAIN\\1") << "run-time data taken over";
        EXPECT_TRUE(listed->IsConnected());
        if (c.announced) {
            EXPECT_GE(RowWrites(trace), 1u);
        }
        Settle();
        // A quiet case is checked for writes only after Settle, so that a save done later by
        // asynchronous work would still fail it.
        if (!c.announced) {
            EXPECT_EQ(RowWrites(trace), 0u);
        }
        const auto status = StatusEvents();
        // An announcement adds exactly one event, and a quiet case adds none.
        ASSERT_EQ(status.size(), eventsBefore + (c.announced ? 1 : 0));
        if (c.announced) {
            EXPECT_EQ(status.back().status, device_status::kConnected);
            EXPECT_EQ(status.back().device, listed);
            EXPECT_EQ(status.back().reapply, c.reapply ? 1 : 0);
        }
    }
}

// The same list while the filter client holds the real driver open.
class DevicesStorageListOverDriverTest : public DevicesStorageListTest {
protected:
    // The test is skipped where /dev/fuse cannot be opened. Otherwise the machine is installed
    // with the command-line tool and the filter client is opened before any case runs, so
    // SetConnected sees an open filter driver.
    void SetUp() override {
        DevicesStorageListTest::SetUp();
        if (!filtertest::FuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here";
        const CommandResult install = Wardline({"machine", "install"});
        ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
        ASSERT_TRUE(filter->Open());
    }
    void TearDown() override {
        // The filter is closed before the services are stopped.
        filter->Close();
        Wardline({"service", "stop", "--all"});
        // A driver that did not stop in order must not keep the temporary model mounted.
        std::error_code ec;
        // Errors from the iterator end the loop quietly. MNT_DETACH detaches each mount lazily, so
        // a volume that is still busy cannot stop the teardown.
        for (std::filesystem::directory_iterator it(machine.root() / "kavflt" / "volumes", ec), end;
             !ec && it != end; it.increment(ec))
            ::umount2(it->path().c_str(), MNT_DETACH);
    }
};

// This is the counterpart of the "blocked volumes, no filter" case above. With the filter driver
// open, a blocked volume-filtered device is left alone, while a device switched by node is still
// announced with re-apply set.
TEST_F(DevicesStorageListOverDriverTest, SetConnectedLeavesBlockedVolumesToTheOpenFilterDriver) {
    const struct {
        const char* name;
        ControlMode control;
        bool announced;
    } cases[] = {
        {"volume-filtered", ControlMode::VolumeFilter, false},
        // The driver holds volumes back, but a node that runs again must be switched off again.
        {"node-controlled", ControlMode::Driver, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The device has type 1 and the constructor's default vendor. The only thing that differs
        // between the cases is the control mode.
        FixtureDevice* const listed =
            Connect(std::make_unique<FixtureDevice>(1, c.name, c.control));
        listed->SetRight(DeviceMode::Blocked, true, false);
        const size_t eventsBefore = StatusEvents().size();
        std::unique_ptr<DeviceObject> twin = listed->Twin("USB\\MET-AGAIN\\2");

        EXPECT_FALSE(devices->SetConnected(twin, DN_STARTED, false));

        Settle();
        const auto status = StatusEvents();
        ASSERT_EQ(status.size(), eventsBefore + (c.announced ? 1 : 0));
        if (c.announced) {
            EXPECT_EQ(status.back().reapply, 1);
        }
    }
}

TEST_F(DevicesStorageListTest, SetConnectedAnnouncesAListedDisconnectedDeviceAsConnected) {
    // A device listed and then disconnected. Its row is expected to hold 0 before it is met again.
    FixtureDevice* const listed = Connect(std::make_unique<FixtureDevice>(1, "BACK"));
    devices->SetDisconnected(*listed);
    Settle();
    ASSERT_EQ(DeviceRows("m_Connected"), (dbtest::Rows{{"0"}}));
    const size_t eventsBefore = StatusEvents().size();
    std::unique_ptr<DeviceObject> twin = listed->Twin("USB\\VID_0781&PID_5567\\BACK");

    // SetConnected returns false: the device is not new, only back. The count staying at 1 shows
    // that no second entry was made for it.
    EXPECT_FALSE(devices->SetConnected(twin, DN_STARTED, false));

    EXPECT_TRUE(listed->IsConnected());
    EXPECT_EQ(devices->Count(), 1u);
    EXPECT_EQ(DeviceRows("m_Connected"), (dbtest::Rows{{"1"}}));
    Settle();
    const auto status = StatusEvents();
    ASSERT_EQ(status.size(), eventsBefore + 1);
    EXPECT_EQ(status.back().status, device_status::kConnected);
    EXPECT_EQ(status.back().device, listed);
    // The device reconnects with the right it already had, so re-apply stays 0.
    EXPECT_EQ(status.back().reapply, 0);
}

TEST_F(DevicesStorageListTest, OnlyNewTrustedKeyboardsRaiseTheKeyboardCount) {
    // The cases run in order against one list, and count is the running keyboard total expected
    // after each one. Only the trusted keyboards raise it: 1 after KB-TRUSTED, and 2 after
    // KB-TRUSTED-2.
    const struct {
        const char* serial;
        DeviceType type;
        bool trusted;
        std::uint32_t count;
    } cases[] = {
        {"KB-TRUSTED", device_type::kKeyboard, true, 1},
        {"KB-UNTRUSTED", device_type::kKeyboard, false, 1},
        {"STICK-TRUSTED", device_type::kUsbStorage, true, 1},
        {"KB-TRUSTED-2", device_type::kKeyboard, true, 2},
    };
    EXPECT_EQ(devices->KeyboardCount(), 0u);
    for (const auto& c : cases) {
        auto device = std::make_unique<FixtureDevice>(c.type, c.serial);
        device->SetTrusted(c.trusted);
        FixtureDevice* const listed = Connect(std::move(device));
        EXPECT_EQ(devices->KeyboardCount(), c.count) << c.serial;
        // Met again, it is no new keyboard.
        std::unique_ptr<DeviceObject> twin = listed->Twin("HID\\AGAIN");
        devices->SetConnected(twin, DN_STARTED, false);
        EXPECT_EQ(devices->KeyboardCount(), c.count) << c.serial << " again";
    }
}

TEST_F(DevicesStorageListTest,
       MarkAbsentDisconnectedDisconnectsOnlyConnectedDevicesNotMetInTheWalk) {
    // ABSENT's class supports trust levels, and it is given level 3. The walk below should reset
    // it to 0 when it marks the device absent.
    FixtureDevice* const absent =
        Connect(std::make_unique<FixtureDevice>(1, "ABSENT", ControlMode::VolumeFilter, true));
    absent->SetTrustLevel(3);
    FixtureDevice* const met = Connect(std::make_unique<FixtureDevice>(1, "MET"));
    FixtureDevice* const gone = Connect(std::make_unique<FixtureDevice>(1, "GONE"));
    // GONE is disconnected before the walk, so the walk must not report it a second time.
    devices->SetDisconnected(*gone);
    Settle();
    const size_t eventsBefore = StatusEvents().size();

    // ClearSeen starts a walk by forgetting which devices were met. Only SetConnected calls made
    // after it count as seen by MarkAbsentDisconnected.
    devices->ClearSeen();
    std::unique_ptr<DeviceObject> twin = met->Twin("USB\\VID_0781&PID_5567\\MET");
    devices->SetConnected(twin, DN_STARTED, false);
    devices->MarkAbsentDisconnected();

    EXPECT_FALSE(absent->IsConnected());
    EXPECT_EQ(absent->GetTrustLevel(), 0u);
    EXPECT_TRUE(met->IsConnected());
    EXPECT_FALSE(gone->IsConnected());
    EXPECT_EQ(DeviceRows("m_szSerialNo, m_Connected"),
              (dbtest::Rows{{"ABSENT", "0"}, {"GONE", "0"}, {"MET", "1"}}));
    Settle();
    std::vector<SeenStatus> disconnected;
    const auto status = StatusEvents();
    // Only disconnect events are collected, so any connect event from meeting MET again does not
    // affect the count.
    for (size_t i = eventsBefore; i < status.size(); ++i)
        if (status[i].status == device_status::kDisconnected) disconnected.push_back(status[i]);
    // ABSENT is the only device marked disconnected, because GONE was already disconnected.
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(disconnected[0].device, absent);
    EXPECT_EQ(disconnected[0].reapply, 0);
}

// Operations that save a device after releasing the list's lock, while other threads change the
// device under it: the row must still be read under the lock.
TEST_F(DevicesStorageListTest, ADevicesRowIsReadUnderTheListsLock) {
    FixtureDevice* const device = Connect(std::make_unique<FixtureDevice>(1, "GUARDED"));
    const struct {
        const char* name;
        std::function<void()> operation;
    } cases[] = {
        {"description", [&] { devices->SetUserDescription(0, u"desk"); }},
        {"disable", [&] { devices->DisableDevice(0); }},
        // Blocked, and no filter driver holds its volumes: announced and saved again.
        {"met again",
         [&] {
             std::unique_ptr<DeviceObject> twin = device->Twin("USB\\VID_0781&PID_5567\\GUARDED");
             devices->SetConnected(twin, DN_STARTED, false);
         }},
        {"save", [&] { devices->SaveDevice(*device); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> lockHeld;
        // The callback runs whenever the device's type is read while its row is built. Each time,
        // it records whether the list's lock was held at that moment.
        device->ObserveTypeReads([&] {
            bool free = false;
            // The probe runs on a fresh thread, so TryEnter fails exactly when another thread,
            // here the one running the operation, holds the lock.
            std::thread([&] {
                free = devices->lock().TryEnter();
                // The probe leaves the lock at once, so it never holds it up for the operation
                // being checked.
                if (free) devices->lock().Leave();
            }).join();
            lockHeld.push_back(!free);
        });
        dbtest::StatementTrace trace(*database);

        c.operation();

        // The observer is removed before Settle, so reads made by later asynchronous work are not
        // probed.
        device->ObserveTypeReads(nullptr);
        EXPECT_GE(RowWrites(trace), 1u);
        // The list must not be empty: this proves the type was read at all, so Each(true) is not
        // satisfied by an empty list.
        EXPECT_THAT(lockHeld, Not(IsEmpty()));
        EXPECT_THAT(lockHeld, Each(true));
        Settle();
    }
}

// A `devices` row as the table object writes it.
void StoreRow(CSQLManager& database, DeviceType type, const std::string& guid,
              const std::string& serial, bool trusted = false, const std::string& first = {}) {
    // This builds one devices row, then writes it with the SQL the table object produces, as the
    // service itself would. When no time is given, the first-connect time falls back to 2020-01-01
    // 00:00:00.
    DeviceRow row;
    row.m_szClass = "USB";
    row.m_szService = "USBSTOR";
    row.m_Guid = guid;
    row.m_szDeviceId = "USB\\VID_0781&PID_5567\\" + serial;
    row.m_dwVid = 0x0781;
    row.m_dwPid = 0x5567;
    row.m_szSerialNo = serial;
    row.m_bEnabled = 0x102;
    row.m_szUserDescription = "kept";
    row.m_dwDeviceType = type;
    row.m_deviceCapacity = 16008609792;
    row.m_connectTime = "2024-01-02 03:04:05";
    row.m_trusted = trusted ? 1 : 0;
    row.m_firstConnect = first.empty() ? "2020-01-01 00:00:00" : first;
    // ASSERT in a void helper ends only the helper. The calling test goes on, and its own checks
    // then fail.
    ASSERT_TRUE(database.ExecQuery(CDevicesTable(row).RowSql()));
}

// The class GUID under which the stored STICK row is rebuilt as USB mass storage by LoadList.
constexpr char kUsbGuid[] = "{36FC9E60-C465-11CF-8056-444553540000}";
// The GUID given to keyboard rows. These rows are counted, though no device is rebuilt from them.
constexpr char kKeyboardGuid[] = "{4D36E96B-E325-11CE-BFC1-08002BE10318}";

TEST_F(DevicesStorageListTest, LoadListRebuildsStoredDevicesOfKnownClassesAndCountsKeyboards) {
    StoreRow(*database, device_type::kUsbStorage, kUsbGuid, "STICK");
    // No class registers USB storage under these GUIDs: the rows are skipped.
    StoreRow(*database, device_type::kUsbStorage, "{11111111-2222-3333-4444-555555555555}",
             "FOREIGN-GUID");
    // A class field that does not parse as a GUID is skipped like an unknown GUID; LoadList still
    // returns true.
    StoreRow(*database, device_type::kUsbStorage, "not a guid", "NO-GUID");
    // Keyboards are counted, though no class rebuilds them.
    StoreRow(*database, device_type::kKeyboard, kKeyboardGuid, "KB1", true, "2023-01-02 03:04:05");
    StoreRow(*database, device_type::kKeyboard, kKeyboardGuid, "KB2", true, "2024-06-07 08:09:10");
    StoreRow(*database, device_type::kKeyboard, kKeyboardGuid, "KB3", false, "2025-01-01 00:00:00");

    // LoadList reads every stored row. Only the STICK row, whose class is known, yields a device.
    EXPECT_TRUE(devices->LoadList());

    ASSERT_EQ(devices->Count(), 1u);
    const DeviceObject* const stick = devices->GetAt(0);
    EXPECT_NE(dynamic_cast<const UsbMassStorageDevice*>(stick), nullptr);
    EXPECT_EQ(stick->GetSerialNo(), "STICK");
    // The mode, description and capacity all come from the stored row, not from defaults.
    EXPECT_EQ(stick->GetMode(), DeviceMode::ReadOnly);
    EXPECT_EQ(stick->GetUserDescription(), "kept");
    EXPECT_EQ(stick->GetCapacity(), 16008609792u);
    // A device loaded from storage counts as disconnected until a walk meets it.
    EXPECT_FALSE(stick->IsConnected());
    EXPECT_EQ(devices->KeyboardCount(), 2u);
    // The expected time is KB2's, the later and the last stored of the two trusted keyboards.
    // KB3's later time is not used, because KB3 is untrusted.
    EXPECT_EQ(devices->FirstKeyboardConnectTime(), "2024-06-07 08:09:10");
    EXPECT_THAT(Messages("INFO"), Contains("Device database contains 2 keyboard devices."));
    EXPECT_THAT(Messages("INFO"),
                Contains("First keyboard connection time is 2024-06-07 08:09:10."));
}

TEST_F(DevicesStorageListTest, LoadListWithoutTrustedKeyboardsTakesNowAsTheFirstKeyboardTime) {
    // Only an untrusted keyboard is stored, so nothing can supply a first keyboard time.
    StoreRow(*database, device_type::kKeyboard, kKeyboardGuid, "KB", false, "2025-01-01 00:00:00");
    const std::string before = NowText();

    EXPECT_TRUE(devices->LoadList());

    const std::string first = devices->FirstKeyboardConnectTime();
    // The bracket shows that LoadList took the current time in place of the 2025 time of the
    // untrusted row.
    EXPECT_GE(first, before);
    EXPECT_LE(first, NowText());
    EXPECT_EQ(devices->KeyboardCount(), 0u);
    EXPECT_EQ(devices->Count(), 0u);
    EXPECT_THAT(Messages("INFO"), Contains("Device database contains 0 keyboard devices."));
    EXPECT_THAT(Messages("INFO"), Contains("First keyboard connection time is " + first + "."));
}

TEST_F(DevicesStorageListTest, ModeForRightFollowsTheCodeTheTrustLevelAndTheWiredNetwork) {
    // Each case gives a right code, the device type, whether the class supports trust levels, the
    // device's trust level, and the mode expected. For example, code 101 gives Blocked at level 1
    // and Allowed at level 2. Code 301 needs level 3, code 401 needs level 4, and 401 still allows
    // at level 5.
    const struct {
        std::uint32_t code;
        DeviceType type;
        bool trustLevels;
        std::uint32_t level;
        DeviceMode mode;
    } cases[] = {
        {1, 1, false, 0, DeviceMode::Allowed},
        {10, 1, false, 0, DeviceMode::ReadOnly},
        {0, 1, true, 4, DeviceMode::Blocked},
        {2, 1, true, 4, DeviceMode::Blocked},
        {11, 1, true, 4, DeviceMode::Blocked},
        {101, 1, true, 1, DeviceMode::Blocked},
        {101, 1, true, 2, DeviceMode::Allowed},
        {201, 1, true, 1, DeviceMode::Blocked},
        {201, 1, true, 2, DeviceMode::Allowed},
        {301, 1, true, 2, DeviceMode::Blocked},
        {301, 1, true, 3, DeviceMode::Allowed},
        {401, 1, true, 3, DeviceMode::Blocked},
        {401, 1, true, 4, DeviceMode::Allowed},
        {401, 1, true, 5, DeviceMode::Allowed},
        // A level the device keeps counts only when its class supports trust levels.
        {101, 1, false, 4, DeviceMode::Blocked},
        {401, 1, false, 4, DeviceMode::Blocked},
        // The workstation's wired adapter is up.
        {500, device_type::kWiFi, false, 0, DeviceMode::Blocked},
        {500, 1, false, 0, DeviceMode::Blocked},
    };
    for (const auto& c : cases) {
        // The device is never listed: ModeForRight is static and works only from the device and
        // the code.
        FixtureDevice device(c.type, "X", ControlMode::VolumeFilter, c.trustLevels);
        device.SetTrustLevel(c.level);
        EXPECT_EQ(DevicesStorageList::ModeForRight(device, c.code), c.mode)
            << c.code << " type " << c.type << " trust " << c.trustLevels << " level " << c.level;
    }
}

TEST_F(DevicesStorageListTest, RightForWiFiWithoutWireAllowsOnlyWiFiWhileNoWiredConnectionIsUp) {
    const FixtureDevice wifi(device_type::kWiFi, "WIFI");
    const FixtureDevice stick(device_type::kUsbStorage, "STICK");
    // Sets the operational status of the modelled wired adapter, found by its GUID. ModeForRight
    // reads that status for code 500.
    const auto setWired = [](plat::DWORD status) {
        ChangeAdapter("{6A1E2C4B-3F5D-4E8A-9B7C-0D1E2F3A4B5C}",
                      [&](plat::model::AdapterRow& row) { row.operStatus = status; });
    };
    // In the unchanged model the wired adapter is up, so code 500 blocks even Wi-Fi.
    EXPECT_EQ(DevicesStorageList::ModeForRight(wifi, 500), DeviceMode::Blocked);

    setWired(plat::net::IF_OPER_STATUS_DOWN);
    // With the wired adapter down, code 500 allows Wi-Fi. The USB stick below stays blocked under
    // the same code.
    EXPECT_EQ(DevicesStorageList::ModeForRight(wifi, 500), DeviceMode::Allowed);
    EXPECT_EQ(DevicesStorageList::ModeForRight(stick, 500), DeviceMode::Blocked);

    // With the wired adapter up again, Wi-Fi goes back to Blocked. This shows the status is read
    // on each call rather than kept.
    setWired(plat::net::IF_OPER_STATUS_UP);
    EXPECT_EQ(DevicesStorageList::ModeForRight(wifi, 500), DeviceMode::Blocked);
}

DeviceRightChangedPayload RightChanged(DeviceLastRight right, DeviceObject* device,
                                       std::uint8_t quiet) {
    DeviceRightChangedPayload payload;
    // The payload is sent as raw bytes of its full size, so every byte, padding included, starts
    // at zero before the three fields are set.
    std::memset(static_cast<void*>(&payload), 0, sizeof payload);
    payload.right = right;
    payload.device = device;
    payload.quiet = quiet;
    return payload;
}

TEST_F(DevicesStorageListTest, DeviceRightChangedAppliesTheRightAndSavesWhatChanged) {
    const DeviceLastRight deny{0, false, true};
    const DeviceLastRight allow{1, false, true};
    const struct {
        const char* name;
        DeviceLastRight last;
        DeviceMode mode;
        bool statusEventRaised;
        DeviceLastRight right;
        std::uint8_t quiet;
        RightWord given;
        bool modeEvent;
        bool saved;
    } cases[] = {
        {"new right, new mode", deny, DeviceMode::Blocked, false, allow, 0, 0x101, true, true},
        {"quiet", deny, DeviceMode::Blocked, false, allow, 1, 0x101, false, true},
        // The status change already told of the device.
        {"status event raised", deny, DeviceMode::Blocked, true, allow, 0, 0x101, false, true},
        {"same right", allow, DeviceMode::Allowed, false, allow, 0, 0x101, true, false},
        // A right the device does not qualify for leaves it blocked; the right is still new.
        {"new right, same mode",
         deny,
         DeviceMode::Blocked,
         false,
         {500, false, true},
         0,
         0x100,
         true,
         true},
        {"flags only", allow, DeviceMode::Allowed, false, {1, true, false}, 0, 0x201, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDevice* const device = Connect(std::make_unique<FixtureDevice>(1, c.name));
        device->SetLastRight(c.last);
        device->SetRight(c.mode, c.last.trace, c.last.useWhiteList);
        device->SetStatusEventRaised(c.statusEventRaised);
        device->ForgetGiven();
        const size_t modeEventsBefore = ValueEvents(event::kDeviceModeChanged).size();
        dbtest::StatementTrace trace(*database);

        const DeviceRightChangedPayload payload = RightChanged(c.right, device, c.quiet);
        // The handler runs on the event worker, so its results are read only after Settle.
        events->SendMessageW(event::kDeviceRightChanged, &payload, sizeof payload);
        Settle();

        EXPECT_EQ(device->GetLastRight(), c.right);
        // In every case exactly one word is handed to the device, even when its right and mode are
        // unchanged.
        EXPECT_THAT(device->Given(), ElementsAre(c.given));
        const auto modeEvents = ValueEvents(event::kDeviceModeChanged);
        ASSERT_EQ(modeEvents.size(), modeEventsBefore + (c.modeEvent ? 1 : 0));
        if (c.modeEvent) {
            // The mode event carries the low byte of the word handed out, 0x01 for 0x101.
            EXPECT_EQ(modeEvents.back().value, static_cast<std::int32_t>(c.given & 0xFF));
            EXPECT_EQ(modeEvents.back().device, device);
        }
        // A row is written only when the delivered right differs from the last one. A difference
        // in its flags alone ("flags only") counts.
        EXPECT_EQ(RowWrites(trace), c.saved ? 1u : 0u);
    }
}

// A "device right changed" still queued when the list is destroyed must not reach it: its
// handler would work on a freed list. The worker is held in a handler of the test's while the
// list is destroyed; the device named in the event is the test's own, so that a late delivery
// shows as a right handed to it.
TEST_F(DevicesStorageListTest, AnEventQueuedWhenTheListIsDestroyedNeverReachesIt) {
    // The outsider is never put in the list. A right handed to it can come only from a delivery of
    // the queued event.
    FixtureDevice outsider(1, "OUTSIDER");
    std::atomic<bool> listGone{false};
    std::atomic<bool> reachedAfterDestruction{false};
    outsider.SetInterruption([&] {
        if (listGone) reachedAfterDestruction = true;
    });
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    struct Hold {
        std::atomic<bool>* entered;
        std::atomic<bool>* open;
        // This handler blocks the event worker until the test sets open. The "device right
        // changed" event sent below therefore stays queued behind it.
        static void Handle(const EventRecord&, void* context) {
            auto& hold = *static_cast<Hold*>(context);
            *hold.entered = true;
            WaitUntil([&] { return hold.open->load(); }, std::chrono::seconds(10),
                      std::chrono::milliseconds(2));
        }
    } hold{&entered, &open};
    events->Subscribe(event::kUserLogin, &Hold::Handle, &hold);

    const std::uint8_t login = 0;
    events->SendMessageW(event::kUserLogin, &login, 1);
    // The test waits until the worker is inside Hold::Handle, which guarantees the next event is
    // queued and not being delivered.
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, std::chrono::seconds(10),
                          std::chrono::milliseconds(2)));
    const DeviceRightChangedPayload payload = RightChanged({1, false, true}, &outsider, 0);
    events->SendMessageW(event::kDeviceRightChanged, &payload, sizeof payload);

    // The list is destroyed on another thread, because a destruction that waits for the worker
    // would otherwise block the test before it could set open.
    std::thread destroyer([&] {
        devices.reset();
        listGone = true;
    });
    // A destruction that does not wait for the delivery in progress ends at once; one that
    // waits is released here after a while.
    WaitUntil([&] { return listGone.load(); }, std::chrono::seconds(2),
              std::chrono::milliseconds(5));
    // Releasing the worker lets it deliver the queued event if it still can, which is what the
    // check below looks for.
    open = true;
    destroyer.join();
    Settle();

    // Delivered before the destruction (a slow destroyer) or never: both are sound.
    EXPECT_FALSE(reachedAfterDestruction);
}

TEST_F(DevicesStorageListTest, TrustedDeviceSetsTheLevelAndActsOnItsLastRight) {
    // Each case gives the trust level the event delivers and the device's mode before it. It then
    // gives the words expected to be handed out, and whether a "trusted app found" event, a mode
    // event and a save are expected.
    const struct {
        const char* name;
        std::int32_t level;
        DeviceMode mode;
        bool statusEventRaised;
        std::vector<RightWord> given;
        bool appFound;
        bool modeEvent;
        bool saved;
    } cases[] = {
        {"level 0", 0, DeviceMode::Blocked, false, {}, false, false, false},
        {"level 1", 1, DeviceMode::Blocked, false, {}, true, false, false},
        // The last right, 101, allows a device trusted at level 2.
        {"level 2", 2, DeviceMode::Blocked, false, {0x101}, false, true, true},
        {"level 2, already allowed", 2, DeviceMode::Allowed, false, {0x101}, false, false, false},
        {"level 2, status event raised", 2, DeviceMode::Blocked, true, {0x101}, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDevice* const device =
            Connect(std::make_unique<FixtureDevice>(1, c.name, ControlMode::VolumeFilter, true));
        // Level 7 is set first, so the check below shows that the event's level replaces it, even
        // when that level is 0.
        device->SetTrustLevel(7);
        // Code 101 blocks at level 1 and allows from level 2, as in the ModeForRight table.
        device->SetLastRight({101, false, true});
        device->SetRight(c.mode, true, false);
        device->SetStatusEventRaised(c.statusEventRaised);
        device->ForgetGiven();
        const size_t appEventsBefore = ValueEvents(event::kTrustedAppFound).size();
        const size_t modeEventsBefore = ValueEvents(event::kDeviceModeChanged).size();
        dbtest::StatementTrace trace(*database);

        const DeviceValuePayload payload{c.level, device};
        events->SendMessageW(event::kTrustedDevice, &payload, sizeof payload);
        Settle();

        EXPECT_EQ(device->GetTrustLevel(), static_cast<std::uint32_t>(c.level));
        EXPECT_EQ(device->Given(), c.given);
        const auto appEvents = ValueEvents(event::kTrustedAppFound);
        // Only level 1 raises "trusted app found", with value 1. Level 2 instead acts on the last
        // right.
        ASSERT_EQ(appEvents.size(), appEventsBefore + (c.appFound ? 1 : 0));
        if (c.appFound) {
            EXPECT_EQ(appEvents.back().value, 1);
            EXPECT_EQ(appEvents.back().device, device);
        }
        const auto modeEvents = ValueEvents(event::kDeviceModeChanged);
        ASSERT_EQ(modeEvents.size(), modeEventsBefore + (c.modeEvent ? 1 : 0));
        if (c.modeEvent) {
            EXPECT_EQ(modeEvents.back().value, 1);
            EXPECT_EQ(modeEvents.back().device, device);
        }
        // A row is written only when the right changes a blocked device's mode. This happens even
        // when the status-event flag suppresses the mode event.
        EXPECT_EQ(RowWrites(trace), c.saved ? 1u : 0u);
    }
}

TEST_F(DevicesStorageListTest, RightsListChangedAsksForARecheckOfConnectedDevicesAndPrinters) {
    FixtureDevice* const stick = Connect(std::make_unique<FixtureDevice>(1, "STICK"));
    FixtureDevice* const absentStick = Connect(std::make_unique<FixtureDevice>(1, "ABSENT"));
    FixtureDevice* const printer =
        Connect(std::make_unique<FixtureDevice>(device_type::kLocalPrinter, "PRINTER"));
    FixtureDevice* const absentPrinter =
        Connect(std::make_unique<FixtureDevice>(device_type::kLocalPrinter, "OLD-PRINTER"));
    // Disconnecting one device of each kind separates the connected stick from the disconnected
    // printer in the result.
    devices->SetDisconnected(*absentStick);
    devices->SetDisconnected(*absentPrinter);
    Settle();
    const size_t before = ValueEvents(event::kDeviceRecheck).size();

    // The event carries a zero word as its payload.
    const std::uint32_t zero = 0;
    events->SendMessageW(event::kRightsListChanged, &zero, sizeof zero);
    Settle();

    auto rechecks = ValueEvents(event::kDeviceRecheck);
    // Recheck events from earlier in the test are dropped, so only those caused by this event
    // remain.
    rechecks.erase(rechecks.begin(), rechecks.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<const DeviceObject*> named;
    for (const SeenValue& recheck : rechecks) {
        EXPECT_EQ(recheck.value, 1);
        named.push_back(recheck.device);
    }
    // Both connected devices are asked to recheck, and the printer is asked even while
    // disconnected; the disconnected stick is not. The requests come in the order the devices were
    // listed.
    EXPECT_THAT(named, ElementsAre(stick, printer, absentPrinter));
}

TEST_F(DevicesStorageListTest, SyncDeviceModesWithRightsGivesConnectedDevicesTheirRightsAgain) {
    const struct {
        const char* serial;
        ControlMode control;
        // Each case gives a device's serial, its control mode, the right code in the rights rows
        // and its white-list flag, whether it is connected, and the words expected to be handed
        // out.
        std::int32_t right;  // none when 0: the default right, deny
        bool whiteList;
        bool connected;
        std::vector<RightWord> given;
    } cases[] = {
        // Its driver is already enabled.
        {"NODE-ALLOWED", ControlMode::Driver, 1, false, true, {}},
        {"NODE-READ-ONLY", ControlMode::Driver, 10, false, true, {}},
        {"NODE-DENIED", ControlMode::Driver, 0, false, true, {0x000}},
        {"ENABLED-NODE-READ-ONLY", ControlMode::DriverThenVolumeFilter, 10, false, true, {0x002}},
        {"VOLUMES-WHITE-LIST", ControlMode::VolumeFilter, 1, true, true, {0x201}},
        {"ABSENT", ControlMode::VolumeFilter, 1, false, false, {}},
    };
    std::vector<RightEntry> rows;
    for (const auto& c : cases)
        if (c.right != 0) rows.push_back(Entry(1, 0x0781, 0x5567, c.serial, c.right, c.whiteList));
    SetRows(rows);
    std::vector<FixtureDevice*> listed;
    for (const auto& c : cases) {
        FixtureDevice* const device =
            Connect(std::make_unique<FixtureDevice>(1, c.serial, c.control));
        if (!c.connected) devices->SetDisconnected(*device);
        // Every device starts read-only, with last right 77 and both SetRight flags set. The
        // assertions can then tell which values the sync replaced.
        device->SetRight(DeviceMode::ReadOnly, true, true);
        device->SetLastRight({77, false, false});
        listed.push_back(device);
    }
    Settle();
    // Rights handed out while the devices were connected or disconnected are forgotten after
    // Settle, so only the sync's own words are compared.
    for (FixtureDevice* device : listed) device->ForgetGiven();

    devices->SyncDeviceModesWithRights(true);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(listed[i]->Given(), c.given);
        // A connected device takes the code and white-list flag of its rights row, or code 0
        // without one, and the third field false. A device given no word still takes its new last
        // right.
        const DeviceLastRight found{c.right, c.whiteList, false};
        const DeviceLastRight untouched{77, false, false};
        EXPECT_EQ(listed[i]->GetLastRight(), c.connected ? found : untouched);
        // Sync hands rights out, but leaves the mode the list keeps for the device unchanged.
        EXPECT_EQ(listed[i]->GetMode(), DeviceMode::ReadOnly) << "the stored mode stays";
    }
    // With true, sync writes no database dump to the debug log. The call with false below writes
    // one.
    EXPECT_THAT(Messages("DEBUG"), Not(Contains(StartsWith("Devices Database:"))));

    devices->SyncDeviceModesWithRights(false);
    EXPECT_THAT(Messages("DEBUG"), Contains(StartsWith("Devices Database:\n")));
}

}  // namespace
