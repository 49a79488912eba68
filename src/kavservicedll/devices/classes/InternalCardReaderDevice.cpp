/*
 * Recognizes built-in readers by service and a strict PCI vendor and device id, and requires both
 * ids to be nonzero. TokenValue splits the hardware part of the id on '&' and pulls out the
 * subsystem and revision values, which are joined with the instance part to form the serial.
 */
#include "kavservicedll/devices/classes/InternalCardReaderDevice.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "kavservicedll/devices/DeviceIdParsing.h"

namespace {

// The value of the "NAME_value" token of PCI\VEN_v&DEV_d&SUBSYS_s&REV_r.
std::string_view TokenValue(std::string_view hardwarePart, std::string_view name) {
    // The loop runs while start <= size so that a trailing empty token is also examined. Each
    // token ends at the next '&' or at the end of the text.
    size_t start = 0;
    while (start <= hardwarePart.size()) {
        const size_t end = std::min(hardwarePart.find('&', start), hardwarePart.size());
        const std::string_view token = hardwarePart.substr(start, end - start);
        // For VEN_8086&DEV_1234&SUBSYS_ABCD0001&REV_01 and the name SUBSYS, this returns ABCD0001.
        // A token such as SUBSYSX_1 is skipped because the character right after the name must be
        // '_'.
        if (token.size() > name.size() && token.substr(0, name.size()) == name &&
            token[name.size()] == '_')
            return token.substr(name.size() + 1);
        start = end + 1;
    }
    return {};
}

}  // namespace

InternalCardReaderDevice::InternalCardReaderDevice(const plat::GUID& classGuid)
    : DeviceObject(classGuid) {
    m_connectionMode = ConnectionMode::Internal;
}

bool InternalCardReaderDevice::ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                               const plat::setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    if (!IsDeviceOfClass()) return false;
    const std::string_view id = m_szDeviceId;
    ReadFixedPlaceIds(id, m_dwVid, m_dwPid);
    if (m_dwVid == 0 || m_dwPid == 0) return false;
    const std::string_view hardwarePart = BackslashComponent(id, 1);
    // SUBSYS_00011028, REV_05 and the instance 4&1F&0&00E0 give 00011028_05_4_1F_0_00E0. A missing
    // token leaves its field empty but keeps its underscore.
    m_szSerialNo = std::string(TokenValue(hardwarePart, "SUBSYS")) + "_" +
                   std::string(TokenValue(hardwarePart, "REV")) + "_" +
                   Replaced(BackslashComponent(id, 2), '&', '_');
    NamesFromDatabase(set, element, false);
    return true;
}

bool InternalCardReaderDevice::IsDeviceOfClass() const {
    return m_szDeviceId.size() > 22 &&
           EqualsAnyNoCase(m_szService, {"sdbus", "rimmptsk", "bScsiSDa"}) &&
           StrictVenDevId(m_szDeviceId);
}
