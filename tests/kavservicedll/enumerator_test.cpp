// The enumerator over a workstation with devices plugged in: what a walk lists and marks
// disconnected, when a walk is refused, and which devices get their driver back when the
// service stops.
#include "kavservicedll/devices/Enumerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices_storage_list_test_support.h"
#include "filter_client_support.h"
#include "kavservicedll/devices/DeviceDriverBlocker.h"
#include "kavservicedll/devices/classes/UsbMassStorageDevice.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "platform/text.h"
#include "support/devices.h"

namespace {

using liststest::FixtureDevice;
using liststest::SeenStatus;
using rightstest::Entry;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// The fixture adds an Enumerator to the base fixture's device list, rights list and logger. Each
// test plugs template devices or connects FixtureDevices, then drives walks or ReEnableAll through
// it.
class EnumeratorTest : public liststest::DevicesStorageListTest {
protected:
    // Settle runs before Close so that the status changes of the last walk, and the rights their
    // handlers post, are delivered while the filter client is still open.
    void TearDown() override {
        // Rights given to plugged devices run on the process's filter client; they end before
        // the workstation goes.
        Settle();
        KavFilter::Instance().Close();
    }

    // Keeps the recorded status events whose payload points at `device`, in recording order.
    // Matching by pointer works because a device met again keeps its object across walks.
    std::vector<SeenStatus> StatusEventsOf(const DeviceObject* device) const {
        std::vector<SeenStatus> found;
        for (const SeenStatus& status : StatusEvents())
            if (status.device == device) found.push_back(status);
        return found;
    }

    // Members are initialised after the base class, so `devices`, `list` and `logger` already
    // exist when the enumerator takes references to them.
    Enumerator enumerator{*devices, *list, *logger};
};

// One stick goes through a whole life. The first walk lists it as a UsbMassStorageDevice, and a
// second walk with volumeArrived set adds nothing. After the unplug, a third walk marks it
// disconnected in the object, in the status events and in its `devices` row.
TEST_F(EnumeratorTest, APluggedStickIsListedConnectedAndMarkedDisconnectedOnceUnplugged) {
    const std::string id = PlugTemplate("usb-stick").instanceId;

    EXPECT_TRUE(enumerator.Enumerate(false));

    DeviceObject* const stick = devices->FindByInstanceId(id);
    ASSERT_NE(stick, nullptr);
    EXPECT_NE(dynamic_cast<UsbMassStorageDevice*>(stick), nullptr);
    EXPECT_EQ(stick->GetSerialNo(), "4C530001230423116293");
    EXPECT_TRUE(stick->IsConnected());
    // The count after the first walk; it must stay the same after the second walk, so meeting the
    // stick again creates no second entry.
    const size_t listed = devices->Count();

    // Met again, it keeps its object.
    EXPECT_TRUE(enumerator.Enumerate(true));
    EXPECT_THAT(Messages("DEBUG"), IsSupersetOf({"Enumerating devices ... volumeArrived: no",
                                                 "Enumerating devices ... volumeArrived: yes",
                                                 "Finished enumerating devices."}));
    EXPECT_EQ(devices->Count(), listed);
    EXPECT_EQ(devices->FindByInstanceId(id), stick);
    EXPECT_TRUE(stick->IsConnected());

    // Settling first records the connect events before the unplug, so the stick's first status
    // event is the connect and its last is the disconnect.
    Settle();
    plat::devices::Change change;
    std::string message;
    ASSERT_EQ(plat::devices::Unplug(id, change, message), plat::ERROR_SUCCESS) << message;
    EXPECT_TRUE(enumerator.Enumerate(false));

    EXPECT_EQ(devices->FindByInstanceId(id), stick);
    EXPECT_FALSE(stick->IsConnected());
    Settle();
    const auto status = StatusEventsOf(stick);
    // At least two events: the connect from the first walk and the disconnect from the last walk.
    ASSERT_GE(status.size(), 2u);
    EXPECT_EQ(status.front().status, device_status::kConnected);
    EXPECT_EQ(status.back().status, device_status::kDisconnected);
    EXPECT_EQ(dbtest::Query(*database,
                            "SELECT m_Connected FROM devices WHERE m_szSerialNo = "
                            "'4C530001230423116293'"),
              (dbtest::Rows{{"0"}}));
}

// The stick's node is disabled through DeviceDriverBlocker with a Blocked right. A walk must still
// meet it, and so must neither report it disconnected nor post a disconnect event.
TEST_F(EnumeratorTest, ADisabledDeviceIsStillMetAndStaysConnected) {
    const std::string id = PlugTemplate("usb-stick").instanceId;
    ASSERT_TRUE(enumerator.Enumerate(false));
    DeviceObject* const stick = devices->FindByInstanceId(id);
    ASSERT_NE(stick, nullptr);
    Settle();
    KavFilter::Instance().Close();
    bool needReboot = false;
    DeviceDriverBlocker(*logger).ControlDeviceDriver(
        plat::text::ToUtf16(id), MakeRightWord(DeviceMode::Blocked, false, false), false,
        needReboot);
    ASSERT_TRUE(filtertest::NodeDisabled(plat::text::ToUtf16(id)));
    // Only the events posted after the node was disabled are checked, so the connect events from
    // the first walk do not count.
    const size_t eventsBefore = StatusEventsOf(stick).size();

    EXPECT_TRUE(enumerator.Enumerate(false));

    EXPECT_TRUE(stick->IsConnected());
    Settle();
    const auto status = StatusEventsOf(stick);
    for (size_t i = eventsBefore; i < status.size(); ++i)
        EXPECT_NE(status[i].status, device_status::kDisconnected);
}

// A device the list holds as connected that is not present: the walk marks it disconnected and
// so reaches it while the walk is still going.
TEST_F(EnumeratorTest, EnumerateIsRefusedWhileAWalkRuns) {
    // Type 1 with serial ABSENT is on no plugged node. The walk therefore changes its status, and
    // the interruption runs a second Enumerate from inside the running walk.
    FixtureDevice* const absent = Connect(std::make_unique<FixtureDevice>(1, "ABSENT"));
    std::vector<bool> inner;
    absent->SetInterruption([&] { inner.push_back(enumerator.Enumerate(false)); });

    EXPECT_TRUE(enumerator.Enumerate(false));

    absent->SetInterruption(nullptr);
    EXPECT_FALSE(absent->IsConnected());
    // Exactly one nested call was made, and it was refused.
    EXPECT_THAT(inner, ElementsAre(false));
    EXPECT_TRUE(enumerator.Enumerate(false)) << "the walk that ended frees the next";
}

// ReEnableAll(false) gives the device a right, and the interruption tries a walk at that moment,
// which is refused. Once ReEnableAll ends, walks run again. ReEnableAll(true) then stops every
// later walk, whatever its volumeArrived flag.
TEST_F(EnumeratorTest, EnumerateIsRefusedWhileReEnablingAndForeverAfterTheServiceStopped) {
    FixtureDevice* const device = Connect(std::make_unique<FixtureDevice>(1, "PRESENT"));
    std::vector<bool> inner;
    device->SetInterruption([&] { inner.push_back(enumerator.Enumerate(false)); });

    EXPECT_FALSE(enumerator.ReEnableAll(false));

    device->SetInterruption(nullptr);
    EXPECT_THAT(inner, ElementsAre(false));
    EXPECT_TRUE(enumerator.Enumerate(false)) << "re-enabling at start lets walks go on";

    EXPECT_FALSE(enumerator.ReEnableAll(true));
    EXPECT_FALSE(enumerator.Enumerate(false));
    EXPECT_FALSE(enumerator.Enumerate(true));
}

// Each case is a device of type 1 with its own serial and control mode. `right` becomes a rights
// row unless it is 0, and `given` is the exact list of right words that ReEnableAll must pass to
// that device. Disconnected or already enabled drivers get nothing.
TEST_F(EnumeratorTest, ReEnableAllAllowsEveryConnectedDeviceWhoseDriverIsNotAlreadyEnabled) {
    const struct {
        const char* serial;
        ControlMode control;
        std::int32_t right;  // the default right, deny, when 0
        bool connected;
        std::vector<RightWord> given;
    } cases[] = {
        {"VOLUMES-DENIED", ControlMode::VolumeFilter, 0, true, {1}},
        // Volume-filtered devices always have their volumes lifted.
        {"VOLUMES-ALLOWED", ControlMode::VolumeFilter, 1, true, {1}},
        {"ABSENT", ControlMode::VolumeFilter, 0, false, {}},
        {"NODE-ALLOWED", ControlMode::Driver, 1, true, {}},
        {"NODE-READ-ONLY", ControlMode::DriverThenVolumeFilter, 10, true, {}},
        {"NODE-DENIED", ControlMode::Driver, 0, true, {1}},
        {"ENABLED-NODE-DENIED", ControlMode::DriverThenVolumeFilter, 0, true, {1}},
    };
    // Only cases with a non-zero right get a row; the others fall back to the default deny.
    std::vector<RightEntry> rows;
    for (const auto& c : cases)
        if (c.right != 0) rows.push_back(Entry(1, 0x0781, 0x5567, c.serial, c.right));
    SetRows(rows);
    std::vector<FixtureDevice*> listed;
    for (const auto& c : cases) {
        FixtureDevice* const device =
            Connect(std::make_unique<FixtureDevice>(1, c.serial, c.control));
        // ABSENT is connected first so that it is listed, then marked disconnected, so ReEnableAll
        // finds it in the list but must leave it alone.
        if (!c.connected) devices->SetDisconnected(*device);
        listed.push_back(device);
    }
    // Settle and forget after every device is listed, so that Given() holds only what ReEnableAll
    // hands out.
    Settle();
    for (FixtureDevice* device : listed) device->ForgetGiven();

    EXPECT_FALSE(enumerator.ReEnableAll(false));

    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(listed[i]->Given(), cases[i].given) << cases[i].serial;
    // The logged count is seven, all the listed cases, including the disconnected one that
    // receives nothing.
    EXPECT_THAT(Messages("DEBUG"), Contains("7 devices to re-enable"));
    EXPECT_THAT(Messages("DEBUG"),
                Contains("Re-enabling device: 5, USB\\VID_0781&PID_5567\\NODE-DENIED"));
}

}  // namespace
