/*
 * Implements the base of every recognised device. ParseDeviceInfo reads the Setup properties, lets
 * the derived class accept or refuse the element, and then fills the vendor id, product id, serial
 * number and names. The derived classes pick one of the protected naming helpers. The object then
 * carries its right as a mode and two flags, which SetRight and GiveBack pass to the class's
 * ChangeDeviceStatus as a right word. ToRow and LoadFromRow carry the same fields to and from the
 * `devices` table, and IsSameDevice decides which stored object a freshly parsed one stands for.
 */
#include "kavservicedll/devices/DeviceObject.h"

#include <array>

#include "kavservicedll/core/LogFormat.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DeviceIdParsing.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "kavservicedll/devices/DeviceTimeText.h"
#include "kavservicedll/devices/HardwareNames.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/text.h"

namespace setup = plat::setup;

namespace {

// Byte limit for Describe's text; CutUtf8 never exceeds it and may stop up to three bytes short to
// keep a character whole.
constexpr size_t kDescribeLimit = 2047;

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    // Byte `limit` is the first one dropped; while it is a continuation byte (10xxxxxx), its
    // character began earlier, so the cut moves back onto that lead byte and drops the whole
    // character. Example: limit 4 on "abc" + "é" (C3 A9) + "d" gives text[4] = A9, end becomes 3,
    // text[3] = C3 stops the loop, and "abc" remains.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

}  // namespace

DeviceObject::DeviceObject(const plat::GUID& classGuid) : m_Guid(classGuid) {
    // A new object counts as first connected now; LoadFromRow replaces this with the stored first
    // connect time.
    plat::time::GetSystemTime(m_firstConnect);
}

DeviceObject::~DeviceObject() = default;

void DeviceObject::ReadSetupProperties(const setup::DeviceInfoSet& set,
                                       const setup::DeviceInfoData& element) {
    // The handle is kept first because later node queries use it: CM_Get_Child in ParseDeviceInfo
    // and the parent lookups.
    m_dwDevInst = element.devInst;
    ReadDeviceProperty(set, element, setup::SPDRP_HARDWAREID, m_szHardwareID);
    ReadDeviceProperty(set, element, setup::SPDRP_DEVICEDESC, m_szDescription);
    ReadDeviceProperty(set, element, setup::SPDRP_FRIENDLYNAME, m_szFriendlyName);
    ReadDeviceProperty(set, element, setup::SPDRP_ENUMERATOR_NAME, m_szEnumerator);
    ReadDeviceProperty(set, element, setup::SPDRP_CLASS, m_szClass);
    ReadDeviceProperty(set, element, setup::SPDRP_SERVICE, m_szService);
    ReadDeviceInstanceId(set, element, m_szDeviceId);
}

bool DeviceObject::ParseDeviceInfo(const setup::DeviceInfoSet& set,
                                   const setup::DeviceInfoData& element) {
    ReadSetupProperties(set, element);
    // The properties must be read before this test, since IsDeviceOfClass decides on them alone.
    if (!IsDeviceOfClass()) return false;

    // For USB\VID_0781&PID_5567\4C530001230423116293 this gives vid 0x0781 from character 8, pid
    // 0x5567 from 17 and the serial from 22 on.
    const UsbIdParts identity = IdentityFromInstanceId(m_szDeviceId, m_szHardwareID);
    m_dwPid = identity.pid;
    m_dwVid = identity.vid;
    m_szSerialNo = identity.serial;
    // Only an element with neither a vendor id nor a serial is refused; either one alone is enough
    // to go on.
    if (m_dwVid == 0 && m_szSerialNo.empty()) return false;

    setup::DEVINST child = 0;
    // Without a child, both names are cleared so that the lookup below runs. With a child,
    // NamesFromChildId fills only names that are still empty, so names already held are kept.
    if (setup::CM_Get_Child(child, m_dwDevInst) != setup::CR_SUCCESS) {
        m_szVendorName.clear();
        m_szProductName.clear();
    } else {
        std::string childId;
        if (ReadDevNodeId(child, childId) == setup::CR_SUCCESS) {
            NamesFromChildId(childId, m_szVendorName, m_szProductName);
        }
    }

    if (m_szVendorName.empty() || m_szProductName.empty()) {
        std::string vendorName;
        std::string productName;
        HardwareNames::Instance().LookupNames(m_dwVid, m_dwPid, vendorName, productName);
        // A name shorter than 2 characters is replaced by the database's, even when the database
        // has none. A one-character name can therefore end up empty.
        if (m_szVendorName.size() < 2) m_szVendorName = vendorName;
        if (m_szProductName.size() < 2) m_szProductName = productName;
    }

    if (m_szProductName.empty()) {
        std::string location;
        ReadDeviceProperty(set, element, setup::SPDRP_LOCATION_INFORMATION, location);
        // Last resort: a port location or no location yields the description.
        m_szProductName = ProductNameFromLocation(location, m_szDescription);
    }
    return true;
}

void DeviceObject::StandardNames(const setup::DeviceInfoSet& set,
                                 const setup::DeviceInfoData& element) {
    HardwareNames::Instance().LookupNames(m_dwVid, m_dwPid, m_szVendorName, m_szProductName);
    // The friendly name overrides even a product name the database just supplied; the later
    // fallbacks apply only to names still empty.
    if (!m_szFriendlyName.empty()) m_szProductName = m_szFriendlyName;
    if (m_szVendorName.empty()) ReadDeviceProperty(set, element, setup::SPDRP_MFG, m_szVendorName);
    if (m_szProductName.empty()) m_szProductName = m_szDescription;
    if (m_szProductName.empty())
        ReadDeviceProperty(set, element, setup::SPDRP_LOCATION_INFORMATION, m_szProductName);
}

void DeviceObject::NamesFromDatabase(const setup::DeviceInfoSet& set,
                                     const setup::DeviceInfoData& element,
                                     bool vendorFromManufacturer) {
    HardwareNames::Instance().LookupNames(m_dwVid, m_dwPid, m_szVendorName, m_szProductName);
    if (m_szProductName.empty()) m_szProductName = m_szDescription;
    if (vendorFromManufacturer && m_szVendorName.empty())
        ReadDeviceProperty(set, element, setup::SPDRP_MFG, m_szVendorName);
}

void DeviceObject::NamesFromSetup(const setup::DeviceInfoSet& set,
                                  const setup::DeviceInfoData& element, bool orDescription) {
    ReadDeviceProperty(set, element, setup::SPDRP_MFG, m_szVendorName);
    // The friendly name is copied even when it is empty, wiping any earlier product name; only
    // `orDescription` refills it.
    m_szProductName = m_szFriendlyName;
    if (orDescription && m_szProductName.empty()) m_szProductName = m_szDescription;
}

bool DeviceObject::RefreshNonPersistentData(const DeviceObject& other) {
    // Taking over run-time data from a twin of another type is refused before any field changes.
    if (GetDeviceType() != other.GetDeviceType()) {
        KLOG_WARN("not refreshing non persistent data, device type has changed: %d -> %d",
                  GetDeviceType(), other.GetDeviceType());
        return false;
    }
    // Only run-time data moves across; ids, names, serial, right and trust stay as this object
    // holds them.
    m_dwDevInst = other.m_dwDevInst;
    m_connectionMode = other.m_connectionMode;
    m_szDeviceId = other.m_szDeviceId;
    SetConnectTimeToNow();
    return true;
}

// The base class has no trust levels: it reports 0 and ignores any level that is set.
bool DeviceObject::SupportsTrustLevel() const {
    return false;
}

std::uint32_t DeviceObject::GetTrustLevel() const {
    return 0;
}

void DeviceObject::SetTrustLevel(std::uint32_t) {}

std::string DeviceObject::Describe() const {
    std::string letters;
    for (const std::u16string& path : m_volumePaths) {
        letters += plat::text::ToUtf8(path);
        // Every path gets ", " after it, the last included; with no volume paths the text stays
        // empty.
        letters += ", ";
    }
    const DeviceType type = GetDeviceType();
    const std::string connectTime = ConnectTimeText();
    // The 34 arguments pair one for one, in order, with the 34 conversions of the format below; a
    // field added to one must be added at the same place in the other.
    const std::array args = {
        MakeLogArg(DeviceTypeName(type)),
        MakeLogArg(type),
        MakeLogArg(m_dwDevInst),
        MakeLogArg(static_cast<const void*>(this)),
        MakeLogArg(m_szDeviceId),
        MakeLogArg(m_szClass),
        MakeLogArg(m_Guid.Data1),
        MakeLogArg(m_Guid.Data2),
        MakeLogArg(m_Guid.Data3),
        MakeLogArg(m_Guid.Data4[0]),
        MakeLogArg(m_Guid.Data4[1]),
        MakeLogArg(m_Guid.Data4[2]),
        MakeLogArg(m_Guid.Data4[3]),
        MakeLogArg(m_Guid.Data4[4]),
        MakeLogArg(m_Guid.Data4[5]),
        MakeLogArg(m_Guid.Data4[6]),
        MakeLogArg(m_Guid.Data4[7]),
        MakeLogArg(m_szEnumerator),
        MakeLogArg(m_szService),
        MakeLogArg(m_szHardwareID),
        MakeLogArg(m_szDescription),
        MakeLogArg(m_szFriendlyName),
        MakeLogArg(m_dwVid),
        MakeLogArg(m_dwPid),
        MakeLogArg(m_szSerialNo),
        MakeLogArg(m_szVendorName),
        MakeLogArg(m_szProductName),
        MakeLogArg(GetControlMode()),
        MakeLogArg(CurrentRightWord()),
        MakeLogArg(m_Connected ? 1 : 0),
        MakeLogArg(letters),
        MakeLogArg(m_deviceCapacity),
        MakeLogArg(m_connectionMode),
        MakeLogArg(connectTime),
    };
    return CutUtf8(
        FormatLogMessage(
            "Device: %s(%d) %u %p\n\tinstance_path: %s\n\tclass: %s, "
            "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}\n\tenumerator: %s\n\tservice: "
            "%s\n\thw_id: %s\n\tdescription: %s\n\tfriendly_name: %s\n\tvid, pid, sn: "
            "%04X,%04X,%s\n\tvendor/product: %s/%s\n\tcontrol_mode: %d, last_right: 0x%08X, "
            "connected: %d\n\tletters: %s, capacity: %I64u\n\tconnection_mode: %d, "
            "last_connect_time: %s\n",
            args),
        kDescribeLimit);
}

bool DeviceObject::DetermineParentBus(setup::DEVINST devInst, std::string& parentBus) {
    // Cleared first, so every false return leaves `parentBus` empty.
    parentBus.clear();
    if (devInst == 0) {
        KLOG_ERROR("Can't get device properties without device instance.");
        return false;
    }
    setup::DEVINST parent = 0;
    setup::CONFIGRET result = setup::CM_Get_Parent(parent, devInst);
    if (result != setup::CR_SUCCESS) {
        KLOG_ERROR("Can't get device parent, CR error: %lu", result);
        return false;
    }
    result = ReadDevNodeText(parent, setup::CM_DRP_ENUMERATOR_NAME, 128, parentBus);
    if (result != setup::CR_SUCCESS) {
        KLOG_ERROR("Can't get device enumerator property, CR error: %lu", result);
        return false;
    }
    return true;
}

bool DeviceObject::IsOnUsbBus(std::optional<std::string_view> parentBus) const {
    std::string determined;
    if (!parentBus) {
        // A failed lookup, including devInst 0 as left by LoadFromRow, leaves `determined` empty,
        // which matches neither name, so the answer is false.
        DetermineParentBus(m_dwDevInst, determined);
        parentBus = determined;
    }
    return plat::text::EqualsNoCaseAscii(*parentBus, "USB") ||
           plat::text::EqualsNoCaseAscii(*parentBus, "IUSB3");
}

bool DeviceObject::SetRight(DeviceMode mode, bool flagB, bool flagA) {
    // Change is judged before the fields are overwritten. ChangeDeviceStatus runs even when
    // nothing changed, and its result is not returned.
    const bool changed = mode != m_mode || flagB != m_flagB || flagA != m_flagA;
    m_mode = mode;
    m_flagB = flagB;
    m_flagA = flagA;
    ChangeDeviceStatus(CurrentRightWord());
    return changed;
}

bool DeviceObject::GiveBack() {
    // Only the applied right changes: m_mode and the flags still hold the stored right, which
    // CurrentRightWord keeps reporting.
    return ChangeDeviceStatus(MakeRightWord(DeviceMode::Allowed, false, false));
}

RightWord DeviceObject::CurrentRightWord() const {
    return MakeRightWord(m_mode, m_flagB, m_flagA);
}

void DeviceObject::FindCompositeParentSerial() {
    setup::DEVINST parent = 0;
    // Each failed step returns and leaves m_szSerialNo as it was.
    if (setup::CM_Get_Parent(parent, m_dwDevInst) != setup::CR_SUCCESS) return;
    std::string service;
    if (ReadDevNodeText(parent, setup::CM_DRP_SERVICE, 256, service) != setup::CR_SUCCESS) return;
    if (!plat::text::EqualsNoCaseAscii(service, "usbccgp") &&
        !plat::text::EqualsNoCaseAscii(service, "dg_ssudbus")) {
        return;
    }
    std::string parentId;
    if (ReadDevNodeId(parent, parentId) != setup::CR_SUCCESS) return;
    UsbIdParts parts;
    if (!SplitUsbIdAtBackslash(parentId, parts)) return;
    // A parent serial is taken only when it holds no '&' and has at least 5 characters, so a
    // port-made id such as 6&2A1B3C4D&0&2 is not taken.
    if (parts.serial.find('&') != std::string::npos || parts.serial.size() < 5) return;
    m_szSerialNo = parts.serial;
}

void DeviceObject::TakeSerialOrCompositeParent(std::string_view serial) {
    // Example: "6&2A1B3C4D&0&2" leaves "2", at most 4 characters, so it is cleared and the parent
    // is tried. "AB&123456" keeps "123456". A serial without '&' is taken whole.
    const size_t amp = serial.rfind('&');
    if (amp == std::string_view::npos) {
        m_szSerialNo = serial;
        return;
    }
    m_szSerialNo = serial.substr(amp + 1);
    if (m_szSerialNo.size() > 4) return;
    // Cleared before the parent lookup, so without a usable parent serial the serial number stays
    // empty.
    m_szSerialNo.clear();
    FindCompositeParentSerial();
}

void DeviceObject::FillLogRecord(DevicesLogRow& record) const {
    record.m_dwPid = m_dwPid;
    record.m_dwVid = m_dwVid;
    record.m_szSerialNo = m_szSerialNo;
    // The log record gets only the mode; ToRow stores the full right word, flags included.
    record.m_bEnabled = static_cast<std::uint32_t>(m_mode);
    record.m_szDescription = m_szDescription;
    record.m_szFriendlyName = m_szFriendlyName;
    record.m_szProductName = m_szProductName;
    record.m_szVendorName = m_szVendorName;
    record.m_dwDeviceType = GetDeviceType();
    record.m_dwDeviceSize = m_deviceCapacity;
    record.m_szMachineName.clear();
    record.m_szUserName.clear();
    record.m_szFileName.clear();
    record.m_szFileType.clear();
    record.m_dwFileNameType = 0;
}

DeviceRow DeviceObject::ToRow() const {
    DeviceRow row;
    row.m_szClass = m_szClass;
    row.m_szEnumerator = m_szEnumerator;
    row.m_szService = m_szService;
    // The class GUID is stored as UTF-8 text; LoadFromRow converts it back with GuidFromString.
    row.m_Guid = plat::text::ToUtf8(plat::GuidToString(m_Guid));
    row.m_szDeviceId = m_szDeviceId;
    row.m_szHardwareID = m_szHardwareID;
    row.m_szDescription = m_szDescription;
    row.m_szFriendlyName = m_szFriendlyName;
    row.m_dwPid = m_dwPid;
    row.m_dwVid = m_dwVid;
    row.m_szSerialNo = m_szSerialNo;
    row.m_szVendorName = m_szVendorName;
    row.m_szProductName = m_szProductName;
    // The mode and both flags are packed into one word; LoadFromRow splits them again with
    // DecodeRightWord.
    row.m_bEnabled = CurrentRightWord();
    row.m_szUserDescription = m_szUserDescription;
    row.m_Connected = m_Connected ? 1 : 0;
    row.m_dwDevInst = m_dwDevInst;
    row.m_dwDeviceType = GetDeviceType();
    row.m_deviceCapacity = m_deviceCapacity;
    row.m_connectTime = ConnectTimeText();
    row.m_parentBus = m_parentBus;
    row.m_trusted = m_trusted ? 1 : 0;
    row.m_firstConnect = FirstConnectTimeText();
    return row;
}

void DeviceObject::LoadFromRow(const DeviceRow& row) {
    m_szClass = row.m_szClass;
    m_szEnumerator = row.m_szEnumerator;
    m_szService = row.m_szService;
    plat::GuidFromString(plat::text::ToUtf16(row.m_Guid), m_Guid);
    m_szDeviceId = row.m_szDeviceId;
    m_szHardwareID = row.m_szHardwareID;
    m_szDescription = row.m_szDescription;
    m_szFriendlyName = row.m_szFriendlyName;
    m_dwPid = row.m_dwPid;
    m_dwVid = row.m_dwVid;
    m_szSerialNo = row.m_szSerialNo;
    m_szVendorName = row.m_szVendorName;
    m_szProductName = row.m_szProductName;
    const DecodedRight right = DecodeRightWord(row.m_bEnabled);
    m_mode = right.mode;
    m_flagB = right.flagB;
    m_flagA = right.flagA;
    m_szUserDescription = row.m_szUserDescription;
    // Any stored value above 0 counts as connected.
    m_Connected = row.m_Connected > 0;
    m_dwDevInst = 0;  // the stored handle is stale; the device gets one when it is met again
    m_deviceCapacity = row.m_deviceCapacity;
    SetConnectTimeText(row.m_connectTime);
    m_parentBus = row.m_parentBus;
    m_trusted = row.m_trusted != 0;
    SetFirstConnectTimeText(row.m_firstConnect);
}

bool DeviceObject::IsSameDevice(const DeviceObject& other) const {
    using plat::text::EqualsNoCase;
    using plat::text::ToUtf16;
    // Ids must match exactly; the texts are compared case-insensitively as UTF-16. The instance
    // id, hardware id and names take no part, so the same device met under another instance id
    // still matches.
    return m_dwPid == other.m_dwPid && m_dwVid == other.m_dwVid &&
           EqualsNoCase(ToUtf16(m_szSerialNo), ToUtf16(other.m_szSerialNo)) &&
           EqualsNoCase(ToUtf16(m_szClass), ToUtf16(other.m_szClass)) &&
           EqualsNoCase(ToUtf16(m_szService), ToUtf16(other.m_szService)) && m_Guid == other.m_Guid;
}

void DeviceObject::SetConnectTimeToNow() {
    plat::time::GetSystemTime(m_connectTime);
}

std::string DeviceObject::ConnectTimeText() const {
    // FormatDeviceTime writes the text that ToRow stores and that ParseDeviceTime reads back in
    // LoadFromRow.
    return FormatDeviceTime(m_connectTime);
}

std::string DeviceObject::FirstConnectTimeText() const {
    return FormatDeviceTime(m_firstConnect);
}

bool DeviceObject::SetConnectTimeText(std::string_view text) {
    return ParseDeviceTime(text, m_connectTime);
}

bool DeviceObject::SetFirstConnectTimeText(std::string_view text) {
    return ParseDeviceTime(text, m_firstConnect);
}
