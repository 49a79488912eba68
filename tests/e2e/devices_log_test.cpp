// The devices log through the whole product: a stick plugged, blocked and unplugged while the
// service runs leaves its rows in Brisvault.db, in the order of their event ids.
#include <gmock/gmock.h>

#include "device_control_fixture.h"

namespace devicecontrol {
namespace {

using ::testing::UnorderedElementsAre;

TEST_F(DeviceControlTest, PlugBlockAndUnplugLeaveTheirRowsInEventOrder) {
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    const Stick stick = PlugStick('E');
    ASSERT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(stick, 0)); }, kDecisionBound))
        << ReadLog();
    // The trust check of a new stick runs on a worker of its own; its row is awaited so that
    // the stick is not pulled out from under it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto rows = StickRows(Database(), stick);
            return std::find(rows.begin(), rows.end(), "11 0") != rows.end();
        },
        kDecisionBound));
    Unplug(stick.id);
    ASSERT_TRUE(WaitUntil([&] { return ConnectedColumn(stick) == "0"; }, kDecisionBound));
    ASSERT_TRUE(
        WaitUntil([&] { return StickRows(Database(), stick).size() >= 4; }, kDecisionBound));

    // Connected (1); blocked (4) and not trusted (11) in either order; disconnected (2); event
    // ids strictly increasing.
    const std::vector<std::string> rows = StickRows(Database(), stick);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.front(), "1 0");
    EXPECT_THAT(std::vector<std::string>(rows.begin() + 1, rows.end() - 1),
                UnorderedElementsAre("4 0", "11 0"));
    EXPECT_EQ(rows.back(), "2 0");
    const std::optional<std::string> increasing =
        QueryText(Database(),
                  "SELECT count(*) FROM devices_log a JOIN devices_log b ON b.rowid = a.rowid + 1 "
                  "WHERE b.event_id <= a.event_id");
    EXPECT_EQ(increasing, "0");
    const std::optional<std::string> identity =
        QueryText(Database(),
                  "SELECT m_dwPid || ' ' || m_dwDeviceType || ' ' || (m_szMachineName <> '') || "
                  "' ' || (field_size > 56) FROM devices_log WHERE evtType = 1 AND "
                  "m_szSerialNo = '" +
                      stick.serial + "'");
    EXPECT_EQ(identity, std::to_string(kStickPid) + " 1 1 1");
}

}  // namespace
}  // namespace devicecontrol
