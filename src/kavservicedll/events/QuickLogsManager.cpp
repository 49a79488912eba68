/*
 * Turns events from the event manager into devices-log rows. The constructor subscribes the static
 * handlers with `this` as their context, and each handler casts the context back. A handler copies
 * its payload with PayloadOf, starts from DefaultRow, fills the device fields, picks an evtType
 * and passes the row to WriteRow. WriteRow stamps the time, id, computer and user, then adds the
 * row to DevicesLog unless the special-mode setting is silent. The file-operation handler instead
 * completes the shared record in place and takes the names and time from it.
 */
#include "kavservicedll/events/QuickLogsManager.h"

#include <cstring>
#include <string>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/devices/DeviceTimeText.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/events/FileHashing.h"
#include "kavservicedll/events/FileOperationRecord.h"
#include "kavservicedll/events/FileTracingEvent.h"
#include "kavservicedll/events/OtpUsedPayload.h"
#include "kavservicedll/storage/SQLManager.h"
#include "platform/text.h"

namespace {

namespace log_type {
// These are the evtType values stored in rows. File-operation rows store the record's own
// operation value instead, and only kFileDeleted is compared against it.
constexpr std::uint32_t kConnected = 1;
constexpr std::uint32_t kDisconnected = 2;
constexpr std::uint32_t kAllowed = 3;
constexpr std::uint32_t kBlockedOrReadOnly = 4;
constexpr std::uint32_t kFileDeleted = 9;
constexpr std::uint32_t kTrusted = 10;
constexpr std::uint32_t kNotTrusted = 11;
constexpr std::uint32_t kOtpUsed = 22;
constexpr std::uint32_t kUserLogin = 23;
constexpr std::uint32_t kUserLogoff = 33;
constexpr std::uint32_t kIntegrityNonZero = 34;
constexpr std::uint32_t kIntegrityZero = 35;
}  // namespace log_type

// The value of setting::kModeSpecial for which WriteRow drops every row.
constexpr plat::DWORD kSilentMode = 1;

// Copies exactly sizeof(Payload) bytes into a value-initialized Payload, so null data gives an
// all-zero payload with null pointers and zero numbers. When data is set, it must hold at least
// that many bytes.
template <typename Payload>
Payload PayloadOf(const EventRecord& record) {
    Payload payload{};
    if (record.data) std::memcpy(&payload, record.data, sizeof payload);
    return payload;
}

// A text of a fixed-size payload field, up to its NUL or the field's end.
std::string FieldText(const char* field, size_t size) {
    // strnlen stops at the field size, so a field with no NUL gives all 128 bytes and is never
    // read past its end.
    return std::string(field, strnlen(field, size));
}

// Every handler starts from this: no device, no time, numbers 0 and a connection.
DevicesLogRow DefaultRow() {
    DevicesLogRow row;
    row.m_dwDeviceType = 0;
    row.evtType = log_type::kConnected;
    return row;
}

// Names that stand for no file on a disk: their content cannot be digested.
bool HasNoFileBehind(const std::string& fileName) {
    return fileName == "Clipboard" || fileName == "screen-capture-image";
}

}  // namespace

// A function-local static, so it is built and subscribed once, on the first call, and later calls
// return the same object.
CQuickLogsManager& CQuickLogsManager::Instance() {
    static CQuickLogsManager manager(CEvtMan::Instance(), CSQLManager::Instance(),
                                     ApplicationSettings::Instance(), Logger::Instance());
    return manager;
}

CQuickLogsManager::CQuickLogsManager(CEvtMan& events, CSQLManager& database,
                                     ApplicationSettings& settings, Logger& log)
    : settings_(settings), log_(log), devicesLog_(database, settings, log) {
    // Every subscription passes `this` as the context that the static handlers cast back, so the
    // manager must outlive the event manager's calls to them.
    events.Subscribe(event::kDeviceStatusChanged, &GetMessageDeviceStatusChanged, this);
    events.Subscribe(event::kDeviceModeChanged, &GetMessageDeviceModeChanged, this);
    events.Subscribe(event::kTrustedDevice, &GetMessageTrustedDevice, this);
    events.Subscribe(event::kFileOperation, &GetMessageFileOperation, this);
    events.Subscribe(event::kOtpUsed, &GetMessageOtpUsed, this);
    events.Subscribe(event::kUserLogin, &GetMessageUserLogin, this);
    events.Subscribe(event::kUserLogoff, &GetMessageUserLogoff, this);
    events.Subscribe(event::kIntegrityReport, &GetMessageIntegrityReport, this);
}

void CQuickLogsManager::WriteRow(DevicesLogRow& row, const EventRecord& record, bool ownNames) {
    // A row that already has a time keeps it, which is how the file-operation time survives.
    // Otherwise the event's time is formatted.
    if (row.m_sysTime.empty()) row.m_sysTime = FormatDeviceTime(record.time);
    row.event_id = record.id;
    // ownNames is true only from the file-operation handler, whose record carries its own user and
    // machine names.
    if (!ownNames) {
        settings_.GetComputerNameW(row.m_szMachineName);
        settings_.GetLogedOnUser(row.m_szUserName);
    }
    // If the setting cannot be read, special stays 0 and the row is written. Only a read value
    // equal to kSilentMode drops it.
    plat::DWORD special = 0;
    if (settings_.GetDword(setting::kModeSpecial, special) && special == kSilentMode) return;
    devicesLog_.AddRecord(std::move(row));
}

void CQuickLogsManager::GetMessageDeviceStatusChanged(const EventRecord& record, void* context) {
    auto& self = *static_cast<CQuickLogsManager*>(context);
    const auto payload = PayloadOf<DeviceStatusPayload>(record);
    // Any status other than device_status::kConnected is logged as a disconnection.
    const bool connected = payload.status == device_status::kConnected;
    KLOG_TO(self.log_, LogLevel::Debug, "Event: %d (%s) skip: %s device type: %d, eventId: %I64u",
            record.kind, connected ? "connect" : "disconnect", payload.reapply ? "true" : "false",
            payload.device ? static_cast<int>(payload.device->GetDeviceType()) : 0,
            static_cast<std::uint64_t>(record.id));  // a copy: the packed field is misaligned
    // A reapplied status, or a payload without a device, leaves only the debug line and writes no
    // row.
    if (payload.reapply || !payload.device) return;
    DevicesLogRow row = DefaultRow();
    payload.device->FillLogRecord(row);
    row.evtType = connected ? log_type::kConnected : log_type::kDisconnected;
    self.WriteRow(row, record);
}

void CQuickLogsManager::GetMessageDeviceModeChanged(const EventRecord& record, void* context) {
    auto& self = *static_cast<CQuickLogsManager*>(context);
    const auto payload = PayloadOf<DeviceValuePayload>(record);
    if (!payload.device) return;
    DevicesLogRow row = DefaultRow();
    payload.device->FillLogRecord(row);
    // Only the Allowed mode gives kAllowed. Every other value gives kBlockedOrReadOnly.
    row.evtType = payload.value == static_cast<std::int32_t>(DeviceMode::Allowed)
                      ? log_type::kAllowed
                      : log_type::kBlockedOrReadOnly;
    self.WriteRow(row, record);
}

void CQuickLogsManager::GetMessageTrustedDevice(const EventRecord& record, void* context) {
    auto& self = *static_cast<CQuickLogsManager*>(context);
    const auto payload = PayloadOf<DeviceValuePayload>(record);
    if (!payload.device) return;
    DevicesLogRow row = DefaultRow();
    payload.device->FillLogRecord(row);
    // A level above 0 is logged as trusted, with the level as decimal text in the file-name
    // column, so level 2 gives "2". Level 0 gives a not-trusted row with no file name.
    const auto level = static_cast<std::uint32_t>(payload.value);
    if (level > 0) {
        row.evtType = log_type::kTrusted;
        row.m_szFileName = std::to_string(level);
    } else {
        row.evtType = log_type::kNotTrusted;
    }
    self.WriteRow(row, record);
}

void CQuickLogsManager::GetMessageFileOperation(const EventRecord& record, void* context) {
    auto& self = *static_cast<CQuickLogsManager*>(context);
    if (!record.data) return;
    // The record is completed in place: the file-tracing handler after this one reads the
    // device found here.
    auto& file = *static_cast<FileOperationRecord*>(record.data);
    // A record without a device is completed by PopulateIncompleteFileTracingEvent. If that fails,
    // no row is written.
    if (!file.device && !PopulateIncompleteFileTracingEvent(file)) return;

    DevicesLogRow row = DefaultRow();
    file.device->FillLogRecord(row);
    row.evtType = file.operation;
    // The second file name is used whenever it is non-empty; otherwise the first name is used.
    const std::u16string secondName = LoadRecordText(file.secondFileName);
    row.m_szFileName =
        plat::text::ToUtf8(secondName.empty() ? LoadRecordText(file.fileName) : secondName);
    row.m_szUserName = plat::text::ToUtf8(LoadRecordText(file.userName));
    row.m_szMachineName = plat::text::ToUtf8(LoadRecordText(file.machineName));
    row.m_szFileType = plat::text::ToUtf8(LoadRecordText(file.fileTypeDescription));
    row.m_dwFileNameType = file.fileSize;
    // The record's own time replaces the event time, and WriteRow keeps it because m_sysTime is no
    // longer empty.
    row.m_sysTime = FormatDeviceTime(file.time);
    // Deleted files, and names that have no file behind them, get no hash. Every other name is
    // passed back to UTF-16 and digested from that path.
    if (row.evtType != log_type::kFileDeleted && !HasNoFileBehind(row.m_szFileName))
        md5_of_file(plat::text::ToUtf16(row.m_szFileName), row.m_szFileHash);
    // true keeps the user and machine names taken from the record.
    self.WriteRow(row, record, true);
}

void CQuickLogsManager::GetMessageOtpUsed(const EventRecord& record, void* context) {
    auto& self = *static_cast<CQuickLogsManager*>(context);
    // Without data no row is written, unlike the integrity handler, which treats null data as
    // value 0.
    if (!record.data) return;
    const auto payload = PayloadOf<OtpUsedPayload>(record);
    DevicesLogRow row = DefaultRow();
    row.m_dwPid = payload.productId;
    row.m_dwVid = payload.vendorId;
    // Each fixed 128-byte field is cut at its NUL, and the accepted password goes into the
    // file-name column.
    row.m_szSerialNo = FieldText(payload.serialNumber, sizeof payload.serialNumber);
    row.m_szVendorName = FieldText(payload.vendorName, sizeof payload.vendorName);
    row.m_szProductName = FieldText(payload.productName, sizeof payload.productName);
    row.m_dwDeviceType = payload.deviceType;
    row.m_szFileName = FieldText(payload.password, sizeof payload.password);
    row.m_bEnabled = 0;
    row.evtType = log_type::kOtpUsed;
    self.WriteRow(row, record);
}

void CQuickLogsManager::GetMessageUserLogin(const EventRecord& record, void* context) {
    // Login and logoff rows carry no device: only their type, the time, the id, the computer and
    // the user.
    DevicesLogRow row = DefaultRow();
    row.evtType = log_type::kUserLogin;
    static_cast<CQuickLogsManager*>(context)->WriteRow(row, record);
}

void CQuickLogsManager::GetMessageUserLogoff(const EventRecord& record, void* context) {
    DevicesLogRow row = DefaultRow();
    row.evtType = log_type::kUserLogoff;
    static_cast<CQuickLogsManager*>(context)->WriteRow(row, record);
}

void CQuickLogsManager::GetMessageIntegrityReport(const EventRecord& record, void* context) {
    // Null data reads as 0 and gives kIntegrityZero. Any nonzero value, such as 5, gives
    // kIntegrityNonZero.
    const auto value = PayloadOf<std::uint32_t>(record);
    DevicesLogRow row = DefaultRow();
    row.evtType = value != 0 ? log_type::kIntegrityNonZero : log_type::kIntegrityZero;
    static_cast<CQuickLogsManager*>(context)->WriteRow(row, record);
}
