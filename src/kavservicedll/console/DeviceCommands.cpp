/*
 * Console handlers for the device list. They turn the console's 1-based numbers into list
 * positions and call the device-storage singleton, also touching the rights list when a device is
 * deleted and the settings when file tracing is switched. Replies report success, or whether a
 * reboot is needed.
 */
#include <optional>

#include "kavservicedll/console/CommandText.h"
#include "kavservicedll/console/ConsoleCommands.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/devices/DevicesStorageList.h"
#include "kavservicedll/policy/RightsList.h"

using namespace command_text;

namespace console_commands {

namespace {

// The console counts devices from 1; 0 and negative numbers name no device.
std::optional<size_t> Position(std::u16string_view number) {
    // "3" gives position 2; "0", "-1" and non-numeric text (read as 0) give no position.
    const std::int32_t index = ReadInt(number);
    if (index <= 0) return std::nullopt;
    return static_cast<size_t>(index - 1);
}

}  // namespace

std::u16string EnableDevice(std::u16string_view request) {
    // "OK|REBOOT" only when the list reports a change that needs a reboot; an invalid number still
    // gets "OK".
    const auto position = Position(AfterKey(request, u"PUT:ENABLE"));
    return position && DevicesStorageList::Instance().EnableDevice(*position) ? u"OK|REBOOT"
                                                                              : u"OK";
}

std::u16string DisableDevice(std::u16string_view request) {
    const auto position = Position(AfterKey(request, u"PUT:DISABLE"));
    return position && DevicesStorageList::Instance().DisableDevice(*position) ? u"OK|REBOOT"
                                                                               : u"OK";
}

std::u16string SetDescription(std::u16string_view request) {
    const std::u16string_view arguments = AfterKey(request, u"PUT:DESCRIPTION");
    size_t digitsEnd = 0;
    // "PUT:DESCRIPTION:3:My stick" yields index 3 and the text "My stick"; without a colon after
    // the digits the description is set to empty text.
    const std::uint32_t index = ReadUnsigned(arguments, &digitsEnd);
    std::u16string text;
    if (digitsEnd < arguments.size() && arguments[digitsEnd] == u':')
        text = arguments.substr(digitsEnd + 1);
    // Index 0 (including unparsable text) is refused, since the list is 1-based.
    if (index == 0) return u"NO";
    return DevicesStorageList::Instance().SetUserDescription(index - 1, text) ? u"OK" : u"NO";
}

std::u16string DeleteDevice(std::u16string_view request) {
    // At least one unit must follow the 11-unit key and its colon.
    if (request.size() < 12) return u"FAILED";
    const auto position = Position(AfterKey(request, u"PUT:DELETE"));
    DevicesStorageList& devices = DevicesStorageList::Instance();
    // An invalid number is acknowledged without any change.
    if (!position) return u"OK";
    if (DeviceObject* device = devices.GetAt(*position)) {
        // The rights are removed first, while the device object is still in the list to supply its
        // identity.
        CRightsList::Instance().RemoveDeviceRights(device->GetDeviceType(), device->GetVid(),
                                                   device->GetPid(), device->GetSerialNo());
        devices.DeleteDevice(*position);
    }
    return u"OK";
}

std::u16string ListAll(std::u16string_view) {
    return Utf16(DevicesStorageList::Instance().ListAll());
}

std::u16string SetFileTracing(std::u16string_view request) {
    // The value is the single unit at index 16: '0' turns tracing off, and any other unit turns it
    // on.
    if (request.size() <= 16) return u"FAILED:INVALIDPARAM";
    ApplicationSettings::Instance().PutDword(setting::kModeTracing, request[16] == u'0' ? 0 : 1);
    // Device modes are resynchronised so the new tracing setting takes effect at once.
    DevicesStorageList::Instance().SyncDeviceModesWithRights(false);
    return u"OK";
}

std::u16string GetFileTracing(std::u16string_view) {
    plat::DWORD tracing = 0;
    // A missing setting reads as "NO".
    return ApplicationSettings::Instance().GetDword(setting::kModeTracing, tracing) && tracing != 0
               ? u"YES"
               : u"NO";
}

}  // namespace console_commands
