/*
 * Recognizes optical drives enumerated by IDE or SCSI. Each is named by the model text of its id,
 * its instance part and the computer identifier, with no vendor or product ids. A SCSI drive is
 * taken only if its lower filter is exactly imapi or its instance id contains one of the listed
 * vendor tokens; IDE drives skip that test. The final check also needs the cdrom service and the
 * CDROM class.
 */
#include "kavservicedll/devices/classes/InternalCdRomDevice.h"

#include <string>
#include <string_view>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "platform/text.h"

namespace setup = plat::setup;
using plat::text::EqualsNoCaseAscii;

namespace {

// Makers of internal optical drives, as their SCSI vendor ids appear in instance ids.
constexpr std::string_view kInternalDriveVendors[] = {
    "VEN_TSSTCORP", "VEN_SLIMTYPE", "VEN_HL-DT-ST", "VEN_MATSHITA",
    "VEN_PLDS",     "VEN_HP",       "VEN_ASUS"};

// This is a case-sensitive substring search anywhere in the id.
bool NamesInternalDriveVendor(std::string_view instanceId) {
    for (const std::string_view vendor : kInternalDriveVendors)
        if (instanceId.find(vendor) != std::string_view::npos) return true;
    return false;
}

// IDE ids pad the model with runs of underscores ("DVDRAM_GH24NSB0________LN01____").
std::string WithoutUnderscoreRuns(std::string_view text) {
    // Keeps the first underscore of each run and drops the rest, so
    // DVDRAM_GH24NSB0________LN01____ becomes DVDRAM_GH24NSB0_LN01_.
    std::string result;
    for (const char c : text)
        if (c != '_' || result.empty() || result.back() != '_') result += c;
    return result;
}

}  // namespace

InternalCdRomDevice::InternalCdRomDevice(const plat::GUID& classGuid) : DeviceObject(classGuid) {
    m_connectionMode = ConnectionMode::Internal;
}

bool InternalCdRomDevice::ParseDeviceInfo(const setup::DeviceInfoSet& set,
                                          const setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    const bool scsi = EqualsNoCaseAscii(m_szEnumerator, "SCSI");
    if (!scsi && !EqualsNoCaseAscii(m_szEnumerator, "IDE")) return false;
    if (scsi) {
        std::string lowerFilter;
        // The whole value must equal imapi, ignoring case. Any other filter value falls back to
        // the vendor-token test.
        ReadDeviceProperty(set, element, setup::SPDRP_LOWERFILTERS, lowerFilter);
        KLOG_DEBUG("Lower filters: %s", lowerFilter);
        if (!EqualsNoCaseAscii(lowerFilter, "imapi") && !NamesInternalDriveVendor(m_szDeviceId)) {
            KLOG_DEBUG("Skipping %s", m_szDeviceId);
            return false;
        }
    }
    m_dwVid = 0;
    m_dwPid = 0;
    // The hardware part CdRomX____1 becomes CdRomX_1 and the instance 4&2&0&000 becomes 4_2_0_000.
    // With no separator between them, the serial is CdRomX_14_2_0_000_ followed by the computer
    // identifier.
    m_szSerialNo = WithoutUnderscoreRuns(BackslashComponent(m_szDeviceId, 1)) +
                   Replaced(BackslashComponent(m_szDeviceId, 2), '&', '_') + "_" +
                   ApplicationSettings::Instance().ComputerIdentifier();
    NamesFromSetup(set, element, false);
    return IsDeviceOfClass();
}

bool InternalCdRomDevice::IsDeviceOfClass() const {
    return m_szDeviceId.size() > 6 && CountOf(m_szDeviceId, '\\') >= 2 && !m_szSerialNo.empty() &&
           EqualsAnyNoCase(m_szEnumerator, {"IDE", "SCSI"}) &&
           EqualsNoCaseAscii(m_szService, "cdrom") && EqualsNoCaseAscii(m_szClass, "CDROM");
}
