/*
 * Checks that the notifier message builders produce exact UTF-16 texts for device status changes,
 * device mode changes and trusted applications. A fixture USB stick with fixed ids, serial, names
 * and volume paths feeds each device builder, and one table compares each built string with its
 * expected text.
 */
#include "kavservicedll/events/NotifierMessages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices_storage_list_test_support.h"

namespace {

using liststest::FixtureDevice;

std::unique_ptr<FixtureDevice> Stick(std::string_view serial, std::vector<std::u16string> volumes) {
    // The ids 1921 and 21863 show up in every device text as "1921_21863_" ahead of the serial.
    auto stick = std::make_unique<FixtureDevice>(device_type::kUsbStorage, serial,
                                                 ControlMode::VolumeFilter, false, 1921, 21863);
    stick->SetVendorName("SanDisk");
    stick->SetProductName("Cruzer Blade");
    // A mode text lists each volume's first letter, so {"E:\\", "F:\\data\\"} gives "EF" and no
    // volumes leaves the last field empty.
    stick->SetVolumePaths(std::move(volumes));
    return stick;
}

TEST(NotifierMessagesTest, DeviceTexts) {
    struct Case {
        const char* name;
        std::u16string built;
        std::u16string expected;
    };
    const auto twoVolumes = Stick("AA12", {u"E:\\", u"F:\\data\\"});
    const auto noVolume = Stick("AA12", {});
    // A serial is widened byte by byte for the console: a byte above 0x7F stays one character.
    const auto latin = Stick("S\xE9R", {});
    // Status texts repeat the status in both fields, while mode texts put 1 first and the mode
    // second.
    const std::vector<Case> cases = {
        {"connected", notifier_message::DeviceStatusChanged(1, *twoVolumes),
         u"kav_device_changed:1:1:1921_21863_AA12"},
        {"disconnected", notifier_message::DeviceStatusChanged(2, *twoVolumes),
         u"kav_device_changed:2:2:1921_21863_AA12"},
        {"serial widened", notifier_message::DeviceStatusChanged(1, *latin),
         u"kav_device_changed:1:1:1921_21863_S\u00E9R"},
        {"mode with two volumes", notifier_message::DeviceModeChanged(2, *twoVolumes),
         u"kav_device_changed:1:2:1921_21863_AA12:SanDisk_Cruzer Blade:EF"},
        {"mode without volumes", notifier_message::DeviceModeChanged(0, *noVolume),
         u"kav_device_changed:1:0:1921_21863_AA12:SanDisk_Cruzer Blade:"},
        {"trusted application", notifier_message::TrustedApp(u"E:\\Vaultane\\Vaultane.exe"),
         u"kav_td_app:E:\\Vaultane\\Vaultane.exe"},
    };
    // The case name goes into the failure message so a failing row can be told apart.
    for (const Case& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

}  // namespace
