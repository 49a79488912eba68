// The service's message window under the model's service manager: broadcasts sent from this
// process reach the running service, whose log shows what its window made of them.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/global_memory.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "qor/pipes/QORNamedPipesClient.h"
#include "support/command.h"
#include "support/installed_product.h"
#include "support/received_messages.h"

using namespace std::chrono_literals;

namespace {

namespace notify = plat::notify;
using Clock = std::chrono::steady_clock;

notify::Broadcast Device(plat::DWORD event, plat::DWORD deviceType) {
    notify::Broadcast b;
    b.event = event;
    b.deviceType = deviceType;
    if (deviceType == notify::DBT_DEVTYP_VOLUME) b.unitMask = 1u << ('E' - 'A');
    if (deviceType == notify::DBT_DEVTYP_DEVICEINTERFACE) {
        b.deviceInterfaceName =
            u"\\\\?\\USBSTOR#Disk&Ven_Test&Prod_Stick#0001&0#{53F56307-B6BF-"
            u"11D0-94F2-00A0C91EFB8B}";
        b.interfaceClassGuid = u"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
    }
    return b;
}

notify::Broadcast Session(plat::DWORD event, plat::DWORD sessionId) {
    notify::Broadcast b;
    b.kind = notify::Kind::SessionChange;
    b.event = event;
    b.sessionId = sessionId;
    return b;
}

// The tray notifier's side: every message the service sends it.
ReceivedMessages g_notifier;

class MessageWindowE2eTest : public InstalledProduct {
protected:
    void SetUp() override {
        InstalledProduct::SetUp();
        // The messages of a service that an earlier test of this process started are not this
        // test's.
        g_notifier.Clear();
        ASSERT_EQ(KavStartPipeServer(u"notifier", &ReceivedMessages::Receive, &g_notifier), 0);
    }
    void TearDown() override {
        KavStopPipeServer();
        InstalledProduct::TearDown();
    }

    size_t Count(const std::string& line) const {
        const auto lines = LogLines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    std::string LogText() const {
        std::string text;
        for (const auto& line : LogLines()) text += line + "\n";
        return text;
    }

    // Whether the service's process listens for broadcasts (its socket names start with its
    // process id; the driver, which the service starts, listens too).
    bool ListenerBound() const {
        const std::string prefix = std::to_string(servicePid_) + "-";
        for (const auto& entry : std::filesystem::directory_iterator(machine_.root() / "notify"))
            if (entry.is_socket() && entry.path().filename().string().starts_with(prefix))
                return true;
        return false;
    }

    plat::DWORD servicePid_ = 0;
};

constexpr char kFirstEnumeration[] = "DEBUG Enumerating devices ... volumeArrived: no";
constexpr char kVolumeEnumeration[] = "DEBUG Enumerating devices ... volumeArrived: yes";
constexpr char kEnumerationEnd[] = "DEBUG Finished enumerating devices.";

TEST_F(MessageWindowE2eTest, TheRunningServiceBatchesDeviceNoticesAndReportsSessions) {
    ASSERT_EQ(Wardline({"service", "start", "Wardline Varod"}).exitCode, 0);
    ASSERT_TRUE(WaitUntil([] { return Running(u"Wardline Varod"); }, 30s));
    servicePid_ = StatusOf(u"Wardline Varod").processId;
    ASSERT_TRUE(WaitUntil([&] { return ListenerBound(); }, 30s)) << LogText();
    // The window listens before the first walk looks at the devices.
    ASSERT_TRUE(WaitUntil([&] { return Count(kEnumerationEnd) == 1; }, 30s)) << LogText();
    EXPECT_EQ(Count(kFirstEnumeration), 1u) << LogText();
    // The start's network note first, then the tray mode the message thread sends once.
    const std::vector<std::u16string> expected = {u"kav_no_network\t1", u"kav_show_notifier:1"};
    // Device messages of the first walk may come in between; these two come once, in order.
    const auto startMessages = [] {
        std::vector<std::u16string> found;
        for (const std::u16string& message : g_notifier.All())
            if (!message.starts_with(u"kav_device_changed:") &&
                !message.starts_with(u"kav_get_rights:"))
                found.push_back(message);
        return found;
    };
    EXPECT_TRUE(WaitUntil([&] { return startMessages() == expected; }, 30s))
        << startMessages().size() << " start messages";

    // A logon: three lines in a row, the event manager's last. Once they are there the loop
    // runs, so the device notifications are registered too.
    ASSERT_EQ(notify::Send(Session(notify::WTS_SESSION_LOGON, 1)), plat::ERROR_SUCCESS);
    const std::regex eventLine(R"(INFO Event: user login\(708\), \d+, size: 1)");
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto lines = LogLines();
            for (size_t i = 2; i < lines.size(); ++i)
                if (lines[i - 2] == "INFO Terminal Services session: 1 changed, event: 5" &&
                    lines[i - 1] == "INFO Somebody logged on to the computer!" &&
                    std::regex_match(lines[i], eventLine))
                    return true;
            return false;
        },
        10s))
        << LogText();

    // A stick: its interface, its volume, then node changes that must not push the
    // enumeration back. One enumeration, with the volume flag, at least 750 ms later.
    ASSERT_EQ(notify::Send(Device(notify::DBT_DEVICEARRIVAL, notify::DBT_DEVTYP_DEVICEINTERFACE)),
              plat::ERROR_SUCCESS);
    const auto volumeSent = Clock::now();
    ASSERT_EQ(notify::Send(Device(notify::DBT_DEVICEARRIVAL, notify::DBT_DEVTYP_VOLUME)),
              plat::ERROR_SUCCESS);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(notify::Send(Device(notify::DBT_DEVNODES_CHANGED, 0)), plat::ERROR_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return Count(kVolumeEnumeration) > 0; }, 10s)) << LogText();
    EXPECT_GE(Clock::now() - volumeSent, 750ms);
    EXPECT_EQ(Count(kVolumeEnumeration), 1u);
    EXPECT_EQ(Count(kFirstEnumeration), 1u);

    // A removal: one enumeration without the flag, at least 2500 ms later.
    const auto removalSent = Clock::now();
    ASSERT_EQ(
        notify::Send(Device(notify::DBT_DEVICEREMOVECOMPLETE, notify::DBT_DEVTYP_DEVICEINTERFACE)),
        plat::ERROR_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return Count(kFirstEnumeration) == 2; }, 10s)) << LogText();
    EXPECT_GE(Clock::now() - removalSent, 2500ms);

    // The stop wakes the loop; the thread cleans up before the stop sequence ends.
    const auto stop = Wardline({"service", "stop", "--all"});
    ASSERT_EQ(stop.exitCode, 0) << stop.out << stop.err;
    const auto lines = LogLines();
    const auto written =
        std::find(lines.begin(), lines.end(),
                  "DEBUG Stopping the file-tracing thread before the filter driver is closed.");
    const auto stopped =
        std::find(lines.begin(), lines.end(), "INFO Service successfully stopped.");
    EXPECT_LT(written, stopped) << LogText();
    EXPECT_NE(stopped, lines.end());
    EXPECT_FALSE(ListenerBound()) << "the window's socket went with the service";
}

}  // namespace
