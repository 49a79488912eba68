/*
 * Holds the device rights policy in memory and finds the right for each device. The thrusted table
 * is read into a constant vector, which is published under snapshotLock_ together with its hash,
 * so FindRight can read a snapshot without taking lock_; lock_ orders loads, replacements, device
 * checks and the handling of offline codes. Events drive the list: a list change rewrites the
 * table or passes the file white list on to the filter driver, a device status change or recheck
 * works out the right and announces it when needed, and a used one-time password is stored as an
 * offline code. FindRight tries offline codes first, then the special and functionality modes,
 * then the best-scoring row.
 */
#include "kavservicedll/policy/RightsList.h"

#include <cstring>
#include <string>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/devices/UnknownDeviceProbe.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/events/OtpUsedPayload.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "kavservicedll/policy/ConsoleRightsRows.h"
#include "kavservicedll/policy/OfflineTempPassword.h"
#include "kavservicedll/policy/RightsText.h"
#include "kavservicedll/storage/SQLManager.h"
#include "kavservicedll/storage/Tables.h"
#include "qor/otp/DeviceKey.h"
#include "qor/otp/OfflineCode.h"

namespace {

// The order decides ties, since FindRight keeps the earlier of two equal scores: two rows for the
// same device with rights 0 and 1 leave 0, the lower code, in force.
constexpr char kSelectRights[] =
    "SELECT * FROM thrusted ORDER BY dwDeviceType, dwVid, dwPid, szSerialNo, dwRight ASC";

// mode.special
constexpr plat::DWORD kSilentMode = 1;
constexpr plat::DWORD kPanicMode = 2;
// mode.functionality
constexpr plat::DWORD kBlockAll = 0;
constexpr plat::DWORD kBlockNone = 1;
constexpr plat::DWORD kNormalRules = 2;

// Fills one entry from a row of the SELECT, column by column name.
int ReadRightsRow(void* context, int columns, char** texts, char** names) {
    // Starts from the defaults, so a row without a column keeps 0, an empty string, or ft_rule 1.
    RightEntry entry;
    for (int i = 0; i < columns; ++i) {
        if (!names[i] || !texts[i]) continue;  // NULL keeps the default
        const std::string_view name = names[i];
        const std::string_view text = texts[i];
        if (name == "dwDeviceType")
            entry.dwDeviceType = rights_text::ParseDecimal(text);
        else if (name == "dwPid")
            entry.dwPid = static_cast<std::uint32_t>(rights_text::ParseDecimal(text));
        else if (name == "dwVid")
            entry.dwVid = static_cast<std::uint32_t>(rights_text::ParseDecimal(text));
        else if (name == "szSerialNo")
            entry.szSerialNo = text;
        else if (name == "dwRight")
            entry.dwRight = rights_text::ParseDecimal(text);
        else if (name == "use_whitelist")
            entry.use_whitelist = text.starts_with('1');
        else if (name == "file_types")
            entry.file_types = text;
        else if (name == "ft_rule")
            entry.ft_rule = rights_text::ParseDecimal(text) == 2 ? 2 : 1;
    }
    if (entry.dwDeviceType > 0) static_cast<std::vector<RightEntry>*>(context)->push_back(entry);
    return 0;
}

// Precondition: event.data holds at least sizeof(Payload) bytes; only a null pointer is refused
// here.
template <typename Payload>
bool ReadPayload(const EventRecord& event, Payload& payload) {
    if (!event.data) return false;
    std::memcpy(&payload, event.data, sizeof payload);
    return true;
}

}  // namespace

// A function-local static: built on the first call, after the singletons its default constructor
// takes.
CRightsList& CRightsList::Instance() {
    static CRightsList list;
    return list;
}

// The event manager first: created before the list, it is destroyed after it.
CRightsList::CRightsList()
    : CRightsList(CEvtMan::Instance(), CSQLManager::Instance(), ApplicationSettings::Instance(),
                  KavFilter::Instance(), Logger::Instance()) {}

CRightsList::CRightsList(CEvtMan& events, CSQLManager& database,
                         const ApplicationSettings& settings, KavFilter& filter, Logger& log)
    : events_(events),
      database_(database),
      settings_(settings),
      filter_(filter),
      log_(log),
      passwords_(std::make_unique<OfflineTempPassword>(database, events, settings, log)),
      entries_(std::make_shared<const std::vector<RightEntry>>()) {
    // Each handler gets this as its context and forwards to the matching member; the subscriptions
    // are made before the first load.
    events_.Subscribe(event::kDeviceStatusChanged, &CRightsList::OnDeviceStatusChanged, this);
    events_.Subscribe(event::kDeviceRecheck, &CRightsList::OnDeviceReCheck, this);
    events_.Subscribe(event::kListChanged, &CRightsList::OnListChanged, this);
    events_.Subscribe(event::kOtpUsed, &CRightsList::OnOtpUsed, this);
    // Fills the snapshot and hash from the table, so the list is usable when the constructor
    // returns.
    LoadList();
}

CRightsList::~CRightsList() = default;

void CRightsList::OnDeviceStatusChanged(const EventRecord& event, void* context) {
    static_cast<CRightsList*>(context)->GetMessageDeviceStatusChanged(event);
}

void CRightsList::OnDeviceReCheck(const EventRecord& event, void* context) {
    static_cast<CRightsList*>(context)->GetMessageDeviceReCheck(event);
}

void CRightsList::OnListChanged(const EventRecord& event, void* context) {
    static_cast<CRightsList*>(context)->GetMessageListChanged(event);
}

void CRightsList::OnOtpUsed(const EventRecord& event, void* context) {
    static_cast<CRightsList*>(context)->GetMessageOtpUsed(event);
}

// Only the shared pointer is copied under the lock; the vector it points to is never changed, so a
// caller can walk it while LoadList publishes a new one.
CRightsList::Snapshot CRightsList::CurrentEntries() const {
    std::lock_guard hold(snapshotLock_);
    return entries_;
}

std::vector<RightEntry> CRightsList::Entries() const {
    return *CurrentEntries();
}

// Read under the same lock that publishes it, so the hash belongs to the snapshot published with
// it.
std::string CRightsList::RightsHash() const {
    std::lock_guard hold(snapshotLock_);
    return hash_;
}

RightResult CRightsList::FindRight(const DeviceObject& device) const {
    plat::DWORD tracing = 0;
    // The trace flag is read once and carried in most results; some branches force it on or off.
    const bool trace = settings_.GetDword(setting::kModeTracing, tracing) && tracing == 1;

    // A matching offline code allows the device with tracing on and no white list, ahead of panic
    // mode and every table row.
    if (passwords_->matchDevice(device)) return {right_code::kAllow, false, true};

    plat::DWORD special = 0;
    // A missing setting means no special mode.
    if (!settings_.GetDword(setting::kModeSpecial, special)) special = 0;
    if (special == kSilentMode) {
        KLOG_TO(log_, LogLevel::Debug, "Special mode silent mode is active, device is allowed.");
        return {right_code::kAllow, false, false};
    }
    if (special == kPanicMode) {
        KLOG_TO(log_, LogLevel::Debug, "Special mode panic is active, device is blocked.");
        return {right_code::kDeny, false, trace};
    }

    plat::DWORD functionality = kNormalRules;
    if (!settings_.GetDword(setting::kModeFunctionality, functionality))
        functionality = kNormalRules;
    if (functionality == kBlockAll) {
        // In block-all mode a trusted device is still allowed.
        if (device.IsTrusted()) return {right_code::kAllow, false, trace};
        KLOG_TO(log_, LogLevel::Debug, "Block all mode is active, device is blocked.");
        return {right_code::kDeny, false, true};
    }
    if (functionality == kBlockNone) {
        KLOG_TO(log_, LogLevel::Debug, "Block none mode is active, device is allowed.");
        return {right_code::kAllow, false, true};
    }

    const DeviceType type = device.GetDeviceType();
    // Local printers, Wi-Fi and network shares are allowed when no row applies; any other type is
    // denied.
    const bool allowedByDefault = type == device_type::kLocalPrinter ||
                                  type == device_type::kWiFi || type == device_type::kNetworkShare;
    RightResult result{allowedByDefault ? right_code::kAllow : right_code::kDeny, false, trace};
    int best = 0;
    const Snapshot entries = CurrentEntries();
    for (const RightEntry& entry : *entries) {
        const int score = MatchScore(entry, device);
        if (score > best) {  // equal scores keep the earlier entry
            best = score;
            result = {entry.dwRight, entry.use_whitelist, trace};
        }
    }
    // A trusted device is allowed unless a row naming more than its type decided: best <= 1 covers
    // no match (0) and a type-only normal row (1). Example: a trusted drive with a type-only deny
    // row is allowed, but with a vendor-id deny row (2) it is denied; a type-only class row scores
    // 4 and is followed.
    if (result.code != right_code::kAllow && device.IsTrusted() && best <= 1)
        return {right_code::kAllow, false, trace};
    return result;
}

void CRightsList::LoadList() {
    // Held around the read and the publish, so two loads cannot interleave their snapshots.
    std::lock_guard hold(lock_);
    auto entries = std::make_shared<std::vector<RightEntry>>();
    if (!database_.ExecWithCallback(kSelectRights, &ReadRightsRow, entries.get())) {
        // Rows read before a failure are dropped too: a part of the table is no policy.
        if (database_.IsOpen())
            KLOG_TO(log_, LogLevel::Error, "Could not read the rights table; the list is empty.");
        entries->clear();
    }
    // The dump is made outside snapshotLock_; the entries and the hash are then swapped together
    // so that readers never pair a list with another list's hash.
    const rights_text::Dump dump = rights_text::DumpRights(*entries);
    {
        std::lock_guard swap(snapshotLock_);
        entries_ = std::move(entries);
        hash_ = dump.hash;
    }

    KLOG_TO(log_, LogLevel::Info, "RIGHTS BEGIN ----------------------");
    // Each row of the dump goes to the debug log with its index, between the begin and end
    // markers.
    for (size_t i = 0; i < dump.rows.size(); ++i)
        KLOG_TO(log_, LogLevel::Debug, "[%02d] => %s", static_cast<int>(i), dump.rows[i]);
    KLOG_TO(log_, LogLevel::Info, "RIGHTS END ----------------------");
    KLOG_TO(log_, LogLevel::Info, "Rights hash: %s", dump.hash);
}

void CRightsList::GetMessageListChanged(const EventRecord& event) {
    ListChanged(event, std::nullopt);
}

// The overload with a size checks the announced length against what arrived; the one without it
// can only check the pointer.
void CRightsList::GetMessageListChanged(const EventRecord& event, size_t payloadSize) {
    ListChanged(event, payloadSize);
}

void CRightsList::ListChanged(const EventRecord& event, std::optional<size_t> payloadSize) {
    // Without a size the header's data length is taken as given. With a size the header must fit,
    // and the announced data must fit after it: size 40, header 16, length 30 is more than the 24
    // carried, so it is ignored.
    if (!event.data || (payloadSize && *payloadSize < sizeof(ListChangedHeader))) {
        KLOG_TO(log_, LogLevel::Error, "List change without its header; ignored.");
        return;
    }
    ListChangedHeader header;
    std::memcpy(&header, event.data, sizeof header);
    const auto* data = static_cast<const std::uint8_t*>(event.data) + sizeof header;
    // The subtraction cannot wrap, because the check above already showed the size to be at least
    // the header's.
    if (payloadSize && header.dataLength > *payloadSize - sizeof header) {
        KLOG_TO(log_, LogLevel::Error,
                "List change of kind %d announces %u bytes of data but carries %u; ignored.",
                static_cast<int>(header.listKind), static_cast<unsigned>(header.dataLength),
                static_cast<unsigned>(*payloadSize - sizeof header));
        return;
    }
    switch (header.listKind) {
        case list_kind::kRightsList:
            ReplaceRights({data, header.dataLength});
            break;
        case list_kind::kFileWhiteList: {
            // The white list is passed on under lock_, so it cannot interleave with a rights
            // replacement.
            std::lock_guard hold(lock_);
            filter_.SendFileWhiteList({data, header.dataLength});
            break;
        }
        // Other list kinds are not handled here and are dropped without a log line.
        default:
            break;
    }
}

void CRightsList::ReplaceRights(std::span<const std::uint8_t> data) {
    std::lock_guard hold(lock_);
    // The whole stream is read before the table is touched: a truncated stream or one with a
    // lying length is not the list the console sent, and must not replace the policy with a
    // part of it.
    const std::optional<ConsoleRightsRows> list = ReadConsoleRightsRows(data);
    if (!list) {
        KLOG_TO(log_, LogLevel::Error,
                "Rights list of %u bytes is cut short or has a length past its end; the rights "
                "are left unchanged.",
                static_cast<unsigned>(data.size()));
        return;
    }
    // One log line per unusable item; the usable rows are still written.
    for (std::size_t i = 0; i < list->invalidItems; ++i)
        KLOG_TO(log_, LogLevel::Error, "Invalid item in the list.");

    // One transaction: readers of the database never see the table empty or half written.
    database_.beginTransaction();
    database_.ExecQuery("DELETE FROM thrusted");
    // Every value is an SQL literal with its quotes doubled: a quote in a serial number or in
    // the file types is stored as sent.
    for (const CThrustedTable& row : list->rows) database_.ExecQuery(row.RowSql());
    database_.commitTransaction();

    // Reloaded first, so that the default action for unknown devices and the change event both
    // reflect the new rows.
    LoadList();
    filter_.SetDefaultAction(UnknownDeviceAction());
    const std::uint32_t zero = 0;
    events_.SendMessageW(event::kRightsListChanged, &zero, sizeof zero);
}

kavflt::KavAction CRightsList::UnknownDeviceAction() const {
    const UnknownDeviceProbe probe;
    // The right of a device no row names: any code but deny maps to allow, so read-only (10) also
    // lets unknown devices through at the driver.
    return FindRight(probe).code == right_code::kDeny ? kavflt::kAccessDeny : kavflt::kAccessAllow;
}

void CRightsList::GetMessageDeviceStatusChanged(const EventRecord& event) {
    DeviceChanged(event, false);
}

void CRightsList::GetMessageDeviceReCheck(const EventRecord& event) {
    DeviceChanged(event, true);
}

void CRightsList::DeviceChanged(const EventRecord& event, bool recheck) {
    std::int32_t status = 0;
    DeviceObject* device = nullptr;
    std::uint8_t reapply = 0;
    if (recheck) {
        DeviceValuePayload payload;
        if (!ReadPayload(event, payload)) return;
        status = payload.value;
        device = payload.device;
    } else {
        DeviceStatusPayload payload;
        if (!ReadPayload(event, payload)) return;
        status = payload.status;
        device = payload.device;
        reapply = payload.reapply;
    }
    // Only connected devices with a device pointer are checked; any other status is ignored.
    if (status != device_status::kConnected || !device) return;

    std::lock_guard hold(lock_);
    const RightResult right = FindRight(*device);
    const bool unchanged = right == device->GetLastRight();
    const bool raised = device->statusEventRaised();
    const bool wifiCheck = recheck && right.code == right_code::kWiFiWithoutWire;
    // Announced only when the right differs from the device's last one, when the device has a
    // status event pending, or when a recheck yields the Wi-Fi-without-wire code, which is
    // announced on every recheck.
    if (!raised && unchanged && !wifiCheck) return;

    DeviceRightChangedPayload payload;
    // Zeroed as bytes: the right word's two high bytes are padding, which no assignment clears.
    std::memset(static_cast<void*>(&payload), 0, sizeof payload);
    payload.right.code = right.code;
    payload.right.useWhiteList = right.useWhiteList;
    payload.right.trace = right.trace;
    payload.device = device;
    // On a recheck the announcement is quiet only when the Wi-Fi check alone caused it; on a
    // status change the sender's reapply flag is passed on.
    payload.quiet = recheck ? (wifiCheck && !raised && unchanged ? 1 : 0) : reapply;
    events_.SendMessageW(event::kDeviceRightChanged, &payload, sizeof payload);
    // Cleared after sending, so the next check announces only a real change.
    device->SetStatusEventRaised(false);
}

void CRightsList::RemoveDeviceRights(DeviceType type, std::uint32_t vid, std::uint32_t pid,
                                     std::string_view serialNo) {
    std::lock_guard hold(lock_);
    // Every one of the four fields must match, the numbers as quoted text and the serial number
    // through SqlQuote, so a row with an empty serial is deleted only for an empty serial.
    std::string sql = "DELETE FROM ";
    sql.append(CThrustedTable::kName)
        .append(" WHERE ")
        .append("dwPid = '")
        .append(std::to_string(pid))
        .append("' AND ")
        .append("dwVid = '")
        .append(std::to_string(vid))
        .append("' AND ")
        .append("szSerialNo = ")
        .append(SqlQuote(serialNo))
        .append(" ")
        .append(" AND dwDeviceType = '")
        .append(std::to_string(type))
        .append("' ");
    database_.ExecQuery(sql);
    // Reloaded so that FindRight stops using the deleted rows.
    LoadList();
}

void CRightsList::GetMessageOtpUsed(const EventRecord& event) {
    OtpUsedPayload payload;
    if (!ReadPayload(event, payload)) return;
    // strnlen stops at the array's size, so a field without a terminator is read to its full
    // length.
    const std::string typed(payload.password, strnlen(payload.password, sizeof payload.password));
    const std::optional<std::string> hex = offline_code::ToHexForm(typed);
    std::lock_guard hold(lock_);
    // A code already stored ends the handling here; a code that cannot be turned into hex matches
    // nothing and reaches addPassword, which logs its refusal.
    for (const OfflineTempPassword::Entry& entry : passwords_->Entries())
        if (hex && entry.code == *hex) return;
    // The event names the device, not its key: the key is made from the device's identity as
    // the device list makes it. A code without a device is bound when it is matched.
    std::string key;
    // Global codes and events with device type 0 leave the key empty, so addPassword stores the
    // code without comparing bindings.
    if (!offline_code::LooksGlobal(typed) && payload.deviceType != 0) {
        const std::string serial(payload.serialNumber,
                                 strnlen(payload.serialNumber, sizeof payload.serialNumber));
        key = OfflineDeviceKey(payload.deviceType, payload.vendorId, payload.productId, serial);
    }
    passwords_->addPassword(typed, key);
}

bool CRightsList::AddOfflinePassword(std::string_view typed, std::string_view deviceKey) {
    // Taken under lock_, so a code added here is ordered with the one-time-password events.
    std::lock_guard hold(lock_);
    return passwords_->addPassword(typed, deviceKey);
}

void CRightsList::CheckOfflinePasswords() {
    std::lock_guard hold(lock_);
    // Only when a code ran out since the last call is a rights-list-changed event sent, with a
    // 4-byte zero payload, so that devices are checked again.
    if (!passwords_->CodesRanOut()) return;
    KLOG_TO(log_, LogLevel::Info, "An offline unlock code ran out; the rights are found again.");
    const std::uint32_t zero = 0;
    events_.SendMessageW(event::kRightsListChanged, &zero, sizeof zero);
}

std::u16string CRightsList::GetRightsText() {
    std::lock_guard hold(lock_);
    // The text is built from the published snapshot, the same rows that FindRight uses.
    return rights_text::ConsoleText(*CurrentEntries());
}
