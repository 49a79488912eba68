// How the classes with a way of their own apply a right: a Sony Ericsson phone switches its
// functions itself, all but its memory card, and a printer loaded from storage finds its port
// again from the service it was stored with.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "filter_client_support.h"
#include "kavservicedll/devices/classes/PrinterDevice.h"
#include "kavservicedll/devices/classes/SonyEricssonPhoneDevice.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/text.h"
#include "present_nodes.h"
#include "support/devices.h"
#include "support/temp_machine.h"

namespace {

namespace setup = plat::setup;

bool Disabled(const std::string& instanceId) {
    return filtertest::NodeDisabled(plat::text::ToUtf16(instanceId));
}

// The instance id of the first present node whose id starts with `start`.
std::string NodeStartingWith(const std::string& start) {
    std::unique_ptr<setup::DeviceInfoSet> set;
    setup::DeviceInfoData element;
    if (!FindPresentNode(
            set, [&](const std::string& id) { return id.rfind(start, 0) == 0; }, element))
        return {};
    std::string id;
    ReadDeviceInstanceId(*set, element, id);
    return id;
}

TEST(SonyEricssonPhoneRightsTest, ThePhoneSwitchesItsFunctionsButNotItsMemoryCard) {
    TempMachine machine;
    const std::string phoneId = PlugTemplate("phone-sony-ericsson").instanceId;
    const std::string modem = NodeStartingWith("USB\\VID_0FCE&PID_D016&MI_01\\");
    const std::string memoryCard = NodeStartingWith("USB\\VID_0FCE&PID_D016&MI_04\\");
    ASSERT_FALSE(modem.empty() || memoryCard.empty());

    std::unique_ptr<setup::DeviceInfoSet> set;
    setup::DeviceInfoData element;
    ASSERT_TRUE(FindPresentNode(
        set, [&](const std::string& id) { return id == phoneId; }, element));
    SonyEricssonPhoneDevice phone(plat::guids::GUID_DEVCLASS_USB);
    ASSERT_TRUE(phone.ParseDeviceInfo(*set, element));

    // Done when the call returns: the phone does not hand the request to a thread.
    const struct {
        DeviceMode mode;
        bool modemOff;
    } steps[] = {{DeviceMode::Blocked, true},
                 {DeviceMode::Allowed, false},
                 {DeviceMode::ReadOnly, true},
                 {DeviceMode::Allowed, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(static_cast<int>(step.mode));
        EXPECT_TRUE(phone.ChangeDeviceStatus(MakeRightWord(step.mode, true, false)));
        EXPECT_EQ(Disabled(modem), step.modemOff);
        EXPECT_FALSE(Disabled(memoryCard));
        EXPECT_FALSE(Disabled(phoneId));
    }
}

TEST(SonyEricssonPhoneRightsTest, APhoneThatIsGoneAcceptsTheRequestAndChangesNothing) {
    TempMachine machine;
    const std::string phoneId = PlugTemplate("phone-sony-ericsson").instanceId;
    std::unique_ptr<setup::DeviceInfoSet> set;
    setup::DeviceInfoData element;
    ASSERT_TRUE(FindPresentNode(
        set, [&](const std::string& id) { return id == phoneId; }, element));
    SonyEricssonPhoneDevice phone(plat::guids::GUID_DEVCLASS_USB);
    ASSERT_TRUE(phone.ParseDeviceInfo(*set, element));
    plat::devices::Change change;
    std::string message;
    ASSERT_EQ(plat::devices::Unplug(phoneId, change, message), plat::ERROR_SUCCESS) << message;
    EXPECT_TRUE(phone.ChangeDeviceStatus(MakeRightWord(DeviceMode::Blocked, true, false)));
}

TEST(PrinterRightsTest, APrinterLoadedFromStorageFindsItsPortFromItsServiceAndIsSwitched) {
    using namespace std::chrono_literals;
    TempMachine machine;
    const std::string port = PlugTemplate("printer-usb").instanceId;
    const std::string queue = NodeStartingWith("USBPRINT\\BROTHERHL-L2350D_SERIES\\");
    ASSERT_FALSE(queue.empty());

    // Met by a walk, the printer keeps its port's id as its service.
    std::unique_ptr<setup::DeviceInfoSet> set;
    setup::DeviceInfoData element;
    ASSERT_TRUE(FindPresentNode(
        set, [&](const std::string& id) { return id == queue; }, element));
    PrinterDevice met(plat::guids::GUID_DEVCLASS_PRINTER);
    ASSERT_TRUE(met.ParseDeviceInfo(*set, element));
    EXPECT_EQ(met.GetService(), port);
    EXPECT_EQ(plat::text::ToUtf8(met.ParentId()), port);

    // Loaded from its row, it has no port until a right is applied or it is met again.
    PrinterDevice loaded(plat::guids::GUID_DEVCLASS_PRINTER);
    loaded.LoadFromRow(met.ToRow());
    EXPECT_TRUE(loaded.ParentId().empty());
    EXPECT_FALSE(loaded.IsDeviceOfClass());
    EXPECT_TRUE(loaded.ChangeDeviceStatus(MakeRightWord(DeviceMode::Blocked, true, false)));
    EXPECT_EQ(plat::text::ToUtf8(loaded.ParentId()), port);
    EXPECT_TRUE(WaitUntil([&] { return Disabled(queue); }, 10s));

    PrinterDevice another(plat::guids::GUID_DEVCLASS_PRINTER);
    another.LoadFromRow(met.ToRow());
    EXPECT_TRUE(another.RefreshNonPersistentData(met));
    EXPECT_EQ(plat::text::ToUtf8(another.ParentId()), port);
    KavFilter::Instance().Close();
}

}  // namespace
