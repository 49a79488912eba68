// The filter client without a working driver: how Open fails and what the right requests do
// then (they go to the device node through Setup), request threads of one device taking turns,
// and the iPhone that is enabled before it is blocked.
#include "kavservicedll/kavfilter/user/KavFilter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "filter_client_support.h"
#include "platform/paths.h"
#include "platform/scm.h"
#include "platform/text.h"
#include "support/command.h"
#include "support/devices.h"
#include "support/temp_machine.h"

namespace {

using filtertest::ClientLog;
using filtertest::NodeDisabled;
using plat::text::ToUtf16;
using namespace std::chrono_literals;

// Points the installed driver's service at another image.
void SetDriverImage(const std::filesystem::path& image) {
    using namespace plat::scm;
    Manager manager;
    Service service;
    ASSERT_EQ(Manager::Open(SC_MANAGER_ALL_ACCESS, manager), plat::ERROR_SUCCESS);
    ASSERT_EQ(Service::Open(manager, u"KavFlt", SERVICE_CHANGE_CONFIG, service),
              plat::ERROR_SUCCESS);
    ASSERT_EQ(service.ChangeConfig(SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   plat::paths::ToWindows(image)),
              plat::ERROR_SUCCESS);
}

void Install() {
    const CommandResult install = Wardline({"machine", "install"});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
}

struct BrokenDriverCase {
    const char* what;
    std::function<void()> prepare;
    std::vector<std::string> lines;  // what Open logs
    const char* console;             // the start of what Open prints; "" for nothing
};

// Whatever the driver's trouble, Open reports it and fails; the service then runs without the
// filter, and a right meant for the volume filter switches the device node instead.
TEST(KavFilterWithoutDriverTest, FailedOpenLeavesEveryRequestToTheDeviceNode) {
    const BrokenDriverCase cases[] = {
        {"not installed",
         [] {},
         {"DEBUG Open kav filter start", "ERROR KavFilter, FAILED to open the KavFlt service"},
         "ERROR opening KavFilter Service. "},
        {"image missing",
         [] {
             Install();
             SetDriverImage(BinDir() / "no-such-driver");
         },
         {"DEBUG Open kav filter start", "WARN Filter service state is: 00000001 (not running)",
          "ERROR KavFilter, FAILED to start service!, last error is: 2"},
         ""},
        {"no control device",
         [] {
             Install();
             SetDriverImage(BinDir() / "wardline_minimal_service");
         },
         {"DEBUG Open kav filter start", "WARN Filter service state is: 00000001 (not running)",
          "ERROR KavFilter, FAILED to open device, last error is: 2"},
         ""},
    };
    for (const BrokenDriverCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempMachine machine;
        ClientLog log;
        c.prepare();
        const std::string stick = PlugTemplate("usb-stick").instanceId;
        {
            KavFilter filter(log.logger());
            testing::internal::CaptureStdout();
            EXPECT_FALSE(filter.Open());
            const std::string console = testing::internal::GetCapturedStdout();
            if (*c.console)
                EXPECT_EQ(console.rfind(c.console, 0), 0u) << console;
            else
                EXPECT_EQ(console, "");
            EXPECT_EQ(log.Lines(), c.lines);
            EXPECT_FALSE(filter.IsOpen());

            ASSERT_TRUE(filter.SetDeviceRights(ToUtf16(stick), 0x100, ControlMode::VolumeFilter,
                                               false, device_type::kUsbStorage, 0));
            EXPECT_TRUE(
                log.WaitFor("INFO Device: " + stick + ", not controlled, waited: 300, count: 0"))
                << log.Text();
            EXPECT_EQ(log.Count("DEBUG starting set rights thread for: 1," + stick +
                                ", action: 256, mode: 1"),
                      1u);
            EXPECT_EQ(log.Count("INFO Device: 01, " + stick +
                                ", action: x00000100, method: 1, children only: false"),
                      1u);
            EXPECT_TRUE(NodeDisabled(ToUtf16(stick)));
            filter.Close();
        }
        Wardline({"service", "stop", "--all"});
    }
}

class KavFilterRequestTest : public testing::Test {
protected:
    TempMachine machine_;
    ClientLog log_;
    KavFilter filter_{log_.logger()};
};

// A device without volumes keeps an allowed request retrying; a newer request for it cancels
// that one at its next check and runs only once the older thread has ended.
TEST_F(KavFilterRequestTest, NewerRequestRunsAfterTheCancelledOneHasEnded) {
    const std::string device = "USB\\VID_1234&PID_5678\\NOT-PLUGGED";
    const std::string first =
        "INFO Device: 01, " + device + ", action: x00000101, method: 1, children only: false";
    const std::string second =
        "INFO Device: 01, " + device + ", action: x00000301, method: 1, children only: false";
    const std::string cancelled =
        "DEBUG Filtering request was cancelled for: " + device + ", right: 257";
    ASSERT_TRUE(filter_.SetDeviceRights(ToUtf16(device), 0x101, ControlMode::VolumeFilter, false,
                                        device_type::kUsbStorage, 0));
    ASSERT_TRUE(log_.WaitFor(first)) << log_.Text();
    ASSERT_TRUE(filter_.SetDeviceRights(ToUtf16(device), 0x301, ControlMode::VolumeFilter, false,
                                        device_type::kUsbStorage, 0));
    ASSERT_TRUE(log_.WaitFor(second)) << log_.Text();
    EXPECT_EQ(log_.Count(cancelled), 1u);
    EXPECT_LT(log_.IndexOf(cancelled), log_.IndexOf(second)) << log_.Text();
    // The older request ended on purpose, not as a failure.
    EXPECT_EQ(log_.Count("INFO Device: " + device + ", not controlled, waited: 300, count: 0"), 0u)
        << log_.Text();
    filter_.Close();
}

// The volume map is read again at most every 500 ms, unless a volume's arrival makes it stale.
TEST_F(KavFilterRequestTest, StaleVolumeMapIsReadAgainAtOnce) {
    const std::u16string stick = u"USB\\VID_0781&PID_5567\\4C530001230423116293";
    EXPECT_TRUE(filter_.GetDeviceVolumes(stick).empty());
    PlugTemplate("usb-stick");
    filter_.MarkVolumeMapStale();
    EXPECT_EQ(filter_.GetDeviceVolumes(stick), std::vector<std::u16string>{u"E:\\"});
}

struct RestartCase {
    const char* what;
    bool needsRestart;
    DeviceType type;
    bool warned;
};

// A node change after which Windows wants a restart is reported, except for printers.
TEST_F(KavFilterRequestTest, NodeChangeThatNeedsARestartIsReported) {
    const RestartCase cases[] = {
        {"restart", true, device_type::kUsbStorage, true},
        {"restart of a printer", true, device_type::kLocalPrinter, false},
        {"no restart", false, device_type::kUsbStorage, false},
    };
    int serial = 0;
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string json = TemplateText("usb-stick");
        json.replace(json.find("4C530001230423116293"), 20,
                     "RESTART0000000000000" + std::to_string(serial++));
        if (c.needsRestart) json = WithNodeMembers(json, "USB\\\\VID", "\"needsRestart\": true");
        const std::string device = PlugTemplateJson(json).instanceId;
        ASSERT_TRUE(
            filter_.SetDeviceRights(ToUtf16(device), 0x100, ControlMode::Driver, false, c.type, 0));
        ASSERT_TRUE(
            log_.WaitFor("INFO Device: " + device + ", not controlled, waited: 300, count: 0"))
            << log_.Text();
        EXPECT_TRUE(NodeDisabled(ToUtf16(device)));
        EXPECT_EQ(log_.Count("WARN Need reboot for: " + device), c.warned ? 1u : 0u);
    }
}

// Blocking an iPhone enables it first, and only when that was not done in the last ten seconds.
TEST_F(KavFilterRequestTest, IphoneIsEnabledBeforeBlockingOnlyOnceInTenSeconds) {
    const std::string iphone = PlugTemplate("iphone").instanceId;
    for (int request = 0; request < 2; ++request)
        ASSERT_TRUE(filter_.SetDeviceRights(ToUtf16(iphone), 0x100, ControlMode::Driver, false,
                                            device_type::kIPhone, 0));
    // Close ends the five-second pause after the enabling; both requests still run to the end.
    filter_.Close();
    EXPECT_EQ(log_.Count("INFO Enabling iPhone before disabling it!"), 1u) << log_.Text();
    EXPECT_EQ(log_.Count("INFO Device: " + iphone + ", not controlled, waited: 300, count: 0"), 2u)
        << log_.Text();
    EXPECT_TRUE(NodeDisabled(ToUtf16(iphone)));
}

}  // namespace
