// Devices that arrive while the service starts: a stick plugged after the first walk over the
// devices has looked, but before the message loop runs, is met, listed and denied all the same;
// a stick that the first walk met and that the notices queued meanwhile bring up again is
// handled once.
#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

#include "device_control_fixture.h"
#include "platform/global_memory.h"
#include "qor/pipes/QORNamedPipesClient.h"

namespace devicecontrol {
namespace {

using ::testing::UnorderedElementsAre;

constexpr char kSecondSerial[] = "5D6E7F8091A2B3C4D5E6";
// However the test goes, a held message thread is let go after this.
constexpr auto kHoldBound = 120s;

// The tray notifier's side of the service's messages, served by the test process itself.
// Armed, it keeps the sender of the tray-mode message waiting for the test: the service's
// message thread, which sends it once its first walk is over and before its message loop runs.
class HoldingNotifier {
public:
    // Forgets what came so far; the next tray-mode message is held.
    void ArmHold() {
        std::lock_guard guard(lock_);
        messages_.clear();
        armed_ = true;
        held_ = false;
    }

    bool WaitHeld() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kHoldBound, [&] { return held_; });
    }

    void Release() {
        std::lock_guard guard(lock_);
        armed_ = false;
        changed_.notify_all();
    }

    std::vector<std::u16string> Messages() const {
        std::lock_guard guard(lock_);
        return messages_;
    }

    static qorpipes::HRESULT Receive(const void* request, plat::memory::HGLOBAL*, std::uint32_t*,
                                     void* context) {
        auto& self = *static_cast<HoldingNotifier*>(context);
        const std::u16string message(static_cast<const char16_t*>(request));
        std::unique_lock guard(self.lock_);
        self.messages_.push_back(message);
        if (self.armed_ && message.starts_with(u"kav_show_notifier:")) {
            self.held_ = true;
            self.changed_.notify_all();
            self.changed_.wait_for(guard, kHoldBound, [&] { return !self.armed_; });
        }
        return 0;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool held_ = false;
    std::vector<std::u16string> messages_;
};

bool HasRow(const std::vector<std::string>& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
}

class DevicesMetAtStartTest : public DeviceControlTest {
protected:
    void SetUp() override {
        DeviceControlTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(KavStartPipeServer(u"notifier", &HoldingNotifier::Receive, &notifier_), 0);
        serving_ = true;
    }

    void TearDown() override {
        // A held service thread would keep the pipe server in its callback.
        notifier_.Release();
        DeviceControlTest::TearDown();
        if (serving_) KavStopPipeServer();
    }

    size_t MessagesWith(const std::string& part) const {
        const std::u16string wide = plat::text::ToUtf16(part);
        const auto messages = notifier_.Messages();
        return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](auto& m) {
            return m.find(wide) != std::u16string::npos;
        }));
    }

    HoldingNotifier notifier_;
    bool serving_ = false;
};

TEST_F(DevicesMetAtStartTest, AStickPluggedBeforeTheLoopRunsIsDeniedAndNoStickIsHandledTwice) {
    // The first start creates `thrusted`; its row for the devices the service does not know
    // lets the driver open unknown volumes, so only the service's own decision denies a stick.
    MakeDatabaseByAFirstStart();
    ASSERT_FALSE(HasFatalFailure());
    ExecOnDatabase(
        "INSERT INTO thrusted (dwDeviceType, dwVid, dwPid, szSerialNo, dwRight, use_whitelist, "
        "file_types, ft_rule) VALUES (27, 0, 0, '', 1, 0, '', 1)");

    const Stick first = PlugStick('E');
    notifier_.ArmHold();
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(notifier_.WaitHeld()) << ReadLog();
    const Stick late = PlugStick('F', kSecondSerial);
    ASSERT_FALSE(HasFatalFailure());
    notifier_.Release();

    ASSERT_TRUE(WaitUntil([&] { return Logged(VolumeActionLine(late, 0)); }, kDecisionBound))
        << "the stick plugged during the start was never met\n"
        << ReadLog();
    EXPECT_TRUE(WaitUntil([&] { return ConnectedColumn(late) == "1"; }, kDecisionBound))
        << ConnectedColumn(late).value_or("no row");
    const std::string before = BackingState(late);
    EXPECT_TRUE(Refused(late));
    const CommandResult copy = Shell("cp /etc/hostname " + late.drive.string() + "/copied.txt");
    EXPECT_NE(copy.exitCode, 0);
    EXPECT_EQ(BackingState(late), before);
    EXPECT_TRUE(Refused(first));

    // Every row of both sticks is written, then the late one is pulled: its disconnection is
    // the last event, after anything a second walk could have raised for the first one.
    for (const Stick* stick : {&first, &late}) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto rows = StickRows(Database(), *stick);
                return HasRow(rows, "1 0") && HasRow(rows, "4 0") && HasRow(rows, "11 0");
            },
            kDecisionBound))
            << stick->serial;
    }
    Unplug(late.id);
    ASSERT_TRUE(
        WaitUntil([&] { return HasRow(StickRows(Database(), late), "2 0"); }, kDecisionBound));

    EXPECT_THAT(StickRows(Database(), first), UnorderedElementsAre("1 0", "4 0", "11 0"));
    EXPECT_THAT(StickRows(Database(), late), UnorderedElementsAre("1 0", "4 0", "11 0", "2 0"));
    EXPECT_EQ(QueryText(Database(), "SELECT COUNT(*) FROM devices WHERE m_dwDeviceType = 1"), "2");
    // The second walk met the first stick again, connected: no new connection and, as its
    // volumes are the driver's, no second application of its right.
    EXPECT_EQ(LinesStartingWith("DEBUG Event: 101 (connect) skip: true device type: 1,"), 0u)
        << ReadLog();
    EXPECT_EQ(MessagesWith(first.serial), 1u);
    EXPECT_EQ(MessagesWith(late.serial), 1u);
    EXPECT_EQ(MessagesWith("kav_no_network"), 1u);
    EXPECT_EQ(MessagesWith("kav_show_notifier:"), 1u);
}

}  // namespace
}  // namespace devicecontrol
