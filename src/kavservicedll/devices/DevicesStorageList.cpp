/*
 * Keeps the service's list of known devices: it is loaded from the devices table, matched against
 * the nodes each enumeration reports, and saved row by row as devices connect, disconnect or
 * change rights. ClearSeen empties seen_, and SetConnected adopts new devices, raises status
 * events and fills seen_. MarkAbsentDisconnected then disconnects every connected device not in
 * seen_. ModeForRight turns rights-list codes into device modes. Three event handlers, subscribed
 * with the list as context, react to changed rights, trust levels and rights lists. One lock
 * guards the list, and SaveDevice builds each statement under it.
 */
#include "kavservicedll/devices/DevicesStorageList.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/core/WiredNetwork.h"
#include "kavservicedll/devices/DeviceClassRegistry.h"
#include "kavservicedll/devices/DeviceTimeText.h"
#include "kavservicedll/devices/DeviceTypes.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "kavservicedll/policy/RightsList.h"
#include "kavservicedll/storage/SQLManager.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/guid.h"
#include "platform/setup.h"
#include "platform/text.h"
#include "qor/otp/DeviceKey.h"

namespace {

// A vendor id whose connected devices under the volume filter are rechecked on every walk, as SATA
// controllers and MTD card readers are.
constexpr std::uint32_t kSanDiskLikeReaderVendor = 0x0411;

// GetSystemTime gives UTC, which matches the stored time form.
std::string NowUtcText() {
    plat::time::SYSTEMTIME now;
    plat::time::GetSystemTime(now);
    return FormatDeviceTime(now);
}

std::u16string Wide(std::string_view text) {
    return plat::text::ToUtf16(text);
}

// An empty prefix never matches, so an empty volume path finds no device; "E:\" matches
// "e:\docs\a.txt".
bool IsPrefixNoCase(std::u16string_view prefix, std::u16string_view text) {
    return !prefix.empty() && prefix.size() <= text.size() &&
           plat::text::EqualsNoCase(prefix, text.substr(0, prefix.size()));
}

// SELECT * of `devices`, column by column name into a row.
int CollectDeviceRow(void* context, int columns, char** texts, char** names) {
    // Called once per result row. Unknown column names are skipped, a NULL reads as empty text or
    // 0, and a text that is not a number reads as 0 through strtoul.
    auto& rows = *static_cast<std::vector<DeviceRow>*>(context);
    DeviceRow row;
    for (int i = 0; i < columns; ++i) {
        const std::string_view name = names[i];
        const std::string text = texts[i] ? texts[i] : "";
        const auto number = [&] {
            return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
        };
        if (name == "m_szClass")
            row.m_szClass = text;
        else if (name == "m_szEnumerator")
            row.m_szEnumerator = text;
        else if (name == "m_szService")
            row.m_szService = text;
        else if (name == "m_Guid")
            row.m_Guid = text;
        else if (name == "m_szDeviceId")
            row.m_szDeviceId = text;
        else if (name == "m_szHardwareID")
            row.m_szHardwareID = text;
        else if (name == "m_szDescription")
            row.m_szDescription = text;
        else if (name == "m_szFriendlyName")
            row.m_szFriendlyName = text;
        else if (name == "m_dwPid")
            row.m_dwPid = number();
        else if (name == "m_dwVid")
            row.m_dwVid = number();
        else if (name == "m_szSerialNo")
            row.m_szSerialNo = text;
        else if (name == "m_szVendorName")
            row.m_szVendorName = text;
        else if (name == "m_szProductName")
            row.m_szProductName = text;
        else if (name == "m_bEnabled")
            row.m_bEnabled = number();
        else if (name == "m_szUserDescription")
            row.m_szUserDescription = text;
        else if (name == "m_Connected")
            row.m_Connected = number();
        else if (name == "m_dwDevInst")
            row.m_dwDevInst = number();
        else if (name == "m_dwDeviceType")
            row.m_dwDeviceType = number();
        else if (name == "m_deviceCapacity")
            row.m_deviceCapacity = std::strtoull(text.c_str(), nullptr, 10);
        else if (name == "m_connectTime")
            row.m_connectTime = text;
        else if (name == "m_parentBus")
            row.m_parentBus = text;
        else if (name == "m_trusted")
            row.m_trusted = number();
        else if (name == "m_firstConnect")
            row.m_firstConnect = text;
    }
    rows.push_back(std::move(row));
    return 0;
}

int CollectFirstText(void* context, int columns, char** texts, char**) {
    auto& value = *static_cast<std::optional<std::string>*>(context);
    // Each row overwrites the value, so the last row's first column wins; with no rows or a NULL
    // it stays empty.
    if (columns > 0 && texts[0]) value = texts[0];
    return 0;
}

// Doubles each single quote so the text can sit inside a quoted SQL literal: O'Neil becomes
// O''Neil.
std::string Quoted(std::string_view text) {
    std::string quoted;
    for (const char c : text) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    return quoted;
}

}  // namespace

DevicesStorageList& DevicesStorageList::Instance() {
    // A function-local static built on the first call from the other singletons. It is destroyed
    // at exit, and its destructor unsubscribes.
    static DevicesStorageList list(DevicesStorageEnvironment{
        CSQLManager::Instance(), CEvtMan::Instance(), CRightsList::Instance(),
        KavFilter::Instance(), Logger::Instance()});
    return list;
}

DevicesStorageList::DevicesStorageList(const DevicesStorageEnvironment& environment)
    : database_(environment.database),
      events_(environment.events),
      rights_(environment.rights),
      filter_(environment.filter),
      log_(environment.log) {
    // A default for when LoadList does not run or finds no trusted keyboard.
    firstKeyboardConnectTime_ = NowUtcText();
    // Each subscription passes this as context, and the static handlers cast it back to reach the
    // list.
    events_.Subscribe(event::kRightsListChanged, &GetMessageRightsListChanged, this);
    events_.Subscribe(event::kDeviceRightChanged, &GetMessageDeviceRightChanged, this);
    events_.Subscribe(event::kTrustedDevice, &GetMessageTrustedDevice, this);
}

// The handlers reach this list and its devices through the context pointer: no delivery may
// start, or still run, once they are gone.
DevicesStorageList::~DevicesStorageList() {
    events_.Unsubscribe(this);
}

bool DevicesStorageList::LoadList() {
    std::lock_guard hold(lock_);
    if (!database_.IsOpen()) return false;
    std::optional<std::string> count;
    // Counts trusted keyboards (type 33); if the query yields nothing, the total is 0.
    bool ok = database_.ExecWithCallback(
        "SELECT COUNT(*) FROM devices WHERE m_dwDeviceType = 33 AND m_trusted = 1;",
        &CollectFirstText, &count);
    keyboardCount_ =
        count ? static_cast<std::uint32_t>(std::strtoul(count->c_str(), nullptr, 10)) : 0;
    KLOG_TO(log_, LogLevel::Info, "Device database contains %d keyboard devices.",
            static_cast<int>(keyboardCount_));

    std::optional<std::string> first;
    // Because stored times have a fixed width, DESC LIMIT 1 picks the greatest, and so the latest,
    // m_firstConnect among trusted keyboards.
    ok = database_.ExecWithCallback(
        "SELECT\tm_firstConnect FROM devices WHERE m_dwDeviceType = 33 AND m_trusted = 1 "
        "ORDER BY m_firstConnect DESC LIMIT 1;",
        &CollectFirstText, &first);
    firstKeyboardConnectTime_ = first ? *first : NowUtcText();
    KLOG_TO(log_, LogLevel::Info, "First keyboard connection time is %s.",
            firstKeyboardConnectTime_);

    std::vector<DeviceRow> rows;
    // ok now holds this query's outcome alone, and that is what LoadList returns.
    ok = database_.ExecWithCallback("SELECT * FROM devices;", &CollectDeviceRow, &rows);
    for (const DeviceRow& row : rows) {
        plat::GUID guid{};
        // A GUID that does not parse is zeroed before the class registry picks a class for the
        // row.
        if (!plat::GuidFromString(Wide(row.m_Guid), guid)) guid = plat::GUID{};
        std::unique_ptr<DeviceObject> device =
            DeviceClassRegistry::Instance().CreateForRow(row.m_dwDeviceType, guid);
        if (!device) continue;  // a class this build does not know
        device->LoadFromRow(row);
        devices_.push_back(std::move(device));
    }
    return ok;
}

void DevicesStorageList::ClearSeen() {
    std::lock_guard hold(lock_);
    seen_.clear();
}

// A linear search by IsSameDevice, not by pointer; SetConnected calls it under the lock.
DeviceObject* DevicesStorageList::FindEqual(const DeviceObject& candidate) {
    for (const auto& device : devices_) {
        if (device->IsSameDevice(candidate)) return device.get();
    }
    return nullptr;
}

// Returns true when the list took ownership of candidate, leaving it empty. Otherwise the caller
// keeps candidate, and the matching stored device is refreshed from it.
bool DevicesStorageList::SetConnected(std::unique_ptr<DeviceObject>& candidate,
                                      plat::DWORD nodeStatus, bool volumeArrived) {
    bool taken = false;
    bool raised = false;
    DeviceObject* device = nullptr;
    {
        std::lock_guard hold(lock_);
        device = FindEqual(*candidate);
        if (device) device->RefreshNonPersistentData(*candidate);
        KLOG_TO(log_, LogLevel::Debug, "%senumerate: %s(%d) %s new: %p existing: %p",
                device ? "" : "NEW ", DeviceTypeName(candidate->GetDeviceType()),
                static_cast<int>(candidate->GetDeviceType()), candidate->GetDeviceId(),
                static_cast<const void*>(candidate.get()), static_cast<const void*>(device));
        if (!device) {
            // Only a newly adopted device has its connect time set here.
            candidate->SetConnectTimeToNow();
            device = candidate.get();
            devices_.push_back(std::move(candidate));
            taken = true;
            // Adoption keeps the trusted keyboard total in step with the count LoadList read.
            if (device->GetDeviceType() == device_type::kKeyboard && device->IsTrusted())
                ++keyboardCount_;
        }
        // Recorded for MarkAbsentDisconnected, which disconnects any connected device not met
        // here.
        seen_.push_back(device);

        // A device just adopted counts as not connected before, so it is always announced.
        const bool wasConnected = device->IsConnected() && !taken;
        const ControlMode control = device->GetControlMode();
        const bool hasProblem = (nodeStatus & plat::setup::DN_HAS_PROBLEM) != 0;
        // A blocked device found again with no node problem has its block re-applied, unless an
        // open volume filter enforces it. For example, a blocked driver-controlled webcam without
        // DN_HAS_PROBLEM is announced again with reapply set.
        const bool reapply = wasConnected && device->GetMode() == DeviceMode::Blocked &&
                             !hasProblem &&
                             (control != ControlMode::VolumeFilter || !filter_.IsOpen());
        const DeviceType type = device->GetDeviceType();
        const bool storageRecheck =
            wasConnected && control == ControlMode::VolumeFilter &&
            (type == device_type::kSataController || type == device_type::kCardReaderMtd ||
             device->GetVid() == kSanDiskLikeReaderVendor);
        // A storage device whose disks come and go is announced on every walk. After a volume
        // arrived the filter client answers the volume itself, so only a SATA controller's
        // disks need the right re-applied then; the others are announced without it.
        const bool storageReapply =
            storageRecheck && (!volumeArrived || type == device_type::kSataController);
        // A connected device that needs neither step is left alone, so repeated walks raise no
        // events for it.
        if (!wasConnected || reapply || storageRecheck) {
            device->SetConnected(true);
            device->SetStatusEventRaised(true);
            RaiseStatusChanged(*device, device_status::kConnected, reapply || storageReapply);
            raised = true;
        }
    }
    // The save runs after the lock is released, and a device with no change is not written.
    if (taken || raised) SaveDevice(*device);
    return taken;
}

void DevicesStorageList::SetDisconnected(DeviceObject& device) {
    {
        std::lock_guard hold(lock_);
        device.SetConnected(false);
        // Trust is reset on disconnect, so a device that returns starts again at level 0.
        device.SetTrustLevel(0);
        RaiseStatusChanged(device, device_status::kDisconnected, false);
    }
    SaveDevice(device);
}

void DevicesStorageList::MarkAbsentDisconnected() {
    std::lock_guard hold(lock_);
    for (const auto& device : devices_) {
        if (!device->IsConnected()) continue;
        // Devices are matched by IsSameDevice, not by pointer, so a seen entry equal to a stored
        // device also counts.
        const bool seen = std::any_of(seen_.begin(), seen_.end(), [&](const DeviceObject* met) {
            return met->IsSameDevice(*device);
        });
        if (!seen) SetDisconnected(*device);
    }
}

DeviceMode DevicesStorageList::ModeForRight(const DeviceObject& device, std::uint32_t code) {
    // Trust counts only for devices that support it; other devices are blocked by every code that
    // needs trust.
    const auto trustedAtLeast = [&](std::uint32_t level) {
        return device.SupportsTrustLevel() && device.GetTrustLevel() >= level;
    };
    // For example, code 301 gives Blocked on a device at trust level 2 and Allowed at level 3; an
    // unknown code blocks.
    switch (code) {
        case 1:
            return DeviceMode::Allowed;
        case 10:
            return DeviceMode::ReadOnly;
        case 101:
        case 201:
            return trustedAtLeast(2) ? DeviceMode::Allowed : DeviceMode::Blocked;
        case 301:
            return trustedAtLeast(3) ? DeviceMode::Allowed : DeviceMode::Blocked;
        case 401:
            return trustedAtLeast(4) ? DeviceMode::Allowed : DeviceMode::Blocked;
        case 500:
            // Code 500 allows only Wi-Fi, and only while no wired network is connected.
            return device.GetDeviceType() == device_type::kWiFi && !HasWiredNetworkConnection()
                       ? DeviceMode::Allowed
                       : DeviceMode::Blocked;
        default:
            return DeviceMode::Blocked;
    }
}

bool DevicesStorageList::ApplyRight(DeviceObject& device, const DeviceLastRight& right,
                                    bool raiseEvent, bool onlyIfChanged) {
    const DeviceMode mode = ModeForRight(device, right.code);
    // SetRight reports whether anything changed; together with onlyIfChanged, this decides whether
    // an event is raised, and it is returned so the caller can save.
    const bool changed = device.SetRight(mode, right.trace, right.useWhiteList);
    if (raiseEvent && (!onlyIfChanged || changed)) RaiseModeChanged(device, mode);
    return changed;
}

void DevicesStorageList::SyncDeviceModesWithRights(bool quiet) {
    std::lock_guard hold(lock_);
    for (const auto& device : devices_) {
        if (!device->IsConnected()) continue;
        // The right is stored even for skipped devices, so later trust changes can re-apply it.
        const DeviceLastRight right = rights_.FindRight(*device);
        device->SetLastRight(right);
        // A driver-controlled device that may be used already has its driver.
        if (device->GetControlMode() == ControlMode::Driver &&
            (right.code == 1 || right.code == 10))
            continue;
        device->ChangeDeviceStatus(
            MakeRightWord(ModeForRight(*device, right.code), right.trace, right.useWhiteList));
    }
    // A quiet sync changes the devices only, skipping the filter's default action and the log
    // dump.
    if (quiet) return;
    filter_.SetDefaultAction(rights_.UnknownDeviceAction());
    std::string described;
    for (const auto& device : devices_) {
        if (!described.empty()) described += '\n';
        described += device->Describe();
    }
    KLOG_TO(log_, LogLevel::Debug, "Devices Database:\n%s\n", described);
}

bool DevicesStorageList::SetModeByConsole(size_t position, DeviceMode mode) {
    DeviceObject* device = nullptr;
    {
        std::lock_guard hold(lock_);
        // Position counts from 0, while ListAll prints it plus one.
        if (position >= devices_.size()) return false;
        device = devices_[position].get();
        // A console change sets the trace flag and turns the white list off.
        device->SetRight(mode, true, false);
    }
    SaveDevice(*device);
    RaiseModeChanged(*device, mode);
    return true;
}

bool DevicesStorageList::EnableDevice(size_t position) {
    return SetModeByConsole(position, DeviceMode::Allowed);
}

bool DevicesStorageList::DisableDevice(size_t position) {
    return SetModeByConsole(position, DeviceMode::Blocked);
}

bool DevicesStorageList::DeleteDevice(size_t position) {
    std::lock_guard hold(lock_);
    if (position >= devices_.size()) return false;
    const DeviceObject& device = *devices_[position];
    // Rows are matched by product, vendor, serial and type, with the serial's quotes doubled; the
    // statement's result is not checked.
    database_.ExecQuery("DELETE FROM devices WHERE m_dwPid = '" + std::to_string(device.GetPid()) +
                        "' AND m_dwVid = '" + std::to_string(device.GetVid()) +
                        "' AND m_szSerialNo = '" + Quoted(device.GetSerialNo()) +
                        "'  AND m_dwDeviceType = '" + std::to_string(device.GetDeviceType()) +
                        "' ");
    // Drops the device from seen_ by pointer, so the seen set holds only listed devices.
    seen_.erase(std::remove(seen_.begin(), seen_.end(), &device), seen_.end());
    // Kept alive in retired_ rather than destroyed, so pointers already handed out by GetAt, the
    // finders or event payloads still point at a live object.
    retired_.push_back(std::move(devices_[position]));
    devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(position));
    return true;
}

bool DevicesStorageList::SetUserDescription(size_t position,
                                            const std::optional<std::u16string>& text) {
    DeviceObject* device = nullptr;
    {
        std::lock_guard hold(lock_);
        if (position >= devices_.size()) return false;
        device = devices_[position].get();
        // An absent text clears the user description.
        device->SetUserDescription(text ? plat::text::ToUtf8(*text) : std::string());
    }
    SaveDevice(*device);
    return true;
}

std::string DevicesStorageList::ListAll() {
    std::lock_guard hold(lock_);
    std::string report;
    // One tab-separated line per device, starting with its position plus one.
    for (size_t i = 0; i < devices_.size(); ++i) {
        const DeviceObject& device = *devices_[i];
        std::string letters;
        for (const std::u16string& path : device.GetVolumePaths()) {
            if (!path.empty()) letters += plat::text::ToUtf8(path.substr(0, 1));
        }
        const std::string fields[] = {
            std::to_string(i + 1),
            device.GetClass(),
            device.GetEnumerator(),
            device.GetService(),
            plat::text::ToUtf8(plat::GuidToString(device.GetClassGuid())),
            device.GetDeviceId(),
            device.GetHardwareId(),
            device.GetDescription(),
            device.GetFriendlyName(),
            std::to_string(device.GetVid()),
            std::to_string(device.GetPid()),
            device.GetSerialNo(),
            device.GetVendorName(),
            device.GetProductName(),
            std::to_string(static_cast<std::int32_t>(rights_.FindRight(device).code)),
            device.GetUserDescription(),
            std::to_string(device.GetDeviceType()),
            device.IsConnected() ? "1" : "0",
            std::to_string(device.GetCapacity()),
            letters,
            std::to_string(static_cast<std::uint32_t>(device.GetConnectionMode())),
            OfflineDeviceKey(device.GetDeviceType(), device.GetVid(), device.GetPid(),
                             device.GetSerialNo()),
            device.ConnectTimeText(),
        };
        for (size_t f = 0; f < std::size(fields); ++f) {
            if (f > 0) report += '\t';
            report += fields[f];
        }
        report += '\n';
    }
    return report;
}

DeviceObject* DevicesStorageList::FindByInstanceId(std::string_view instanceId) {
    std::lock_guard hold(lock_);
    const std::u16string wanted = Wide(instanceId);
    for (const auto& device : devices_) {
        // Ids are compared in UTF-16 without regard to case.
        if (plat::text::EqualsNoCase(Wide(device->GetDeviceId()), wanted)) return device.get();
    }
    return nullptr;
}

DeviceObject* DevicesStorageList::FindByVolumePath(std::u16string_view path) {
    // A path starting with a digit is never matched to a device.
    if (path.empty() || (path[0] >= u'0' && path[0] <= u'9')) return nullptr;
    std::lock_guard hold(lock_);
    DeviceObject* last = nullptr;
    for (const auto& device : devices_) {
        const auto& volumes = device->GetVolumePaths();
        const bool holds = std::any_of(volumes.begin(), volumes.end(), [&](const auto& volume) {
            return IsPrefixNoCase(volume, path);
        });
        if (!holds) continue;
        // A connected holder wins at once; otherwise the last disconnected holder in list order is
        // returned.
        if (device->IsConnected()) return device.get();
        last = device.get();
    }
    return last;
}

DeviceObject* DevicesStorageList::FindByTrustedAppPath(std::u16string_view path) {
    std::lock_guard hold(lock_);
    for (const auto& device : devices_) {
        if (device->GetTrustedAppPath() == path) return device.get();
    }
    return nullptr;
}

bool DevicesStorageList::SetCapacityAndVolumes(std::string_view instanceId, std::uint64_t capacity,
                                               std::vector<std::u16string> volumes) {
    // With nothing to record, it returns false without looking up the device.
    if (capacity == 0 && volumes.empty()) return false;
    std::lock_guard hold(lock_);
    DeviceObject* device = FindByInstanceId(instanceId);
    if (!device) return false;
    // Zero capacity keeps the stored value, and only a changed capacity is saved; the volume list
    // is replaced on every call without a save.
    if (capacity != 0 && capacity != device->GetCapacity()) {
        device->SetCapacity(capacity);
        SaveDevice(*device);
    }
    device->SetVolumePaths(std::move(volumes));
    return true;
}

void DevicesStorageList::SaveDevice(const DeviceObject& device) {
    std::string statement;
    {
        // Callers save after releasing the lock, while other threads may change the device
        // under it: its row is copied under the lock, and only the statement runs without it.
        std::lock_guard hold(lock_);
        statement = CDevicesTable(device.ToRow()).RowSql();
    }
    database_.ExecQuery(statement);
}

void DevicesStorageList::SaveAll() {
    std::lock_guard hold(lock_);
    // The list stays locked across the whole loop.
    for (const auto& device : devices_) SaveDevice(*device);
}

size_t DevicesStorageList::Count() {
    std::lock_guard hold(lock_);
    return devices_.size();
}

DeviceObject* DevicesStorageList::GetAt(size_t position) {
    std::lock_guard hold(lock_);
    return position < devices_.size() ? devices_[position].get() : nullptr;
}

std::uint32_t DevicesStorageList::KeyboardCount() {
    std::lock_guard hold(lock_);
    return keyboardCount_;
}

std::string DevicesStorageList::FirstKeyboardConnectTime() {
    std::lock_guard hold(lock_);
    return firstKeyboardConnectTime_;
}

void DevicesStorageList::RaiseStatusChanged(DeviceObject& device, std::int32_t status,
                                            bool reapply) {
    // The event carries a pointer to the device, not a copy, with reapply sent as 0 or 1.
    const DeviceStatusPayload payload{status, &device, static_cast<std::uint8_t>(reapply ? 1 : 0)};
    events_.SendMessageW(event::kDeviceStatusChanged, &payload, sizeof payload);
}

void DevicesStorageList::RaiseModeChanged(DeviceObject& device, DeviceMode mode) {
    RaiseDevicePayload(event::kDeviceModeChanged, static_cast<std::int32_t>(mode), device);
}

void DevicesStorageList::RaiseDevicePayload(int kind, std::int32_t value, DeviceObject& device) {
    const DeviceValuePayload payload{value, &device};
    events_.SendMessageW(kind, &payload, sizeof payload);
}

void DevicesStorageList::GetMessageDeviceRightChanged(const EventRecord& record, void* context) {
    auto& list = *static_cast<DevicesStorageList*>(context);
    DeviceRightChangedPayload payload;
    // The record's bytes are copied into a local payload of the expected size before use.
    std::memcpy(&payload, record.data, sizeof payload);
    if (!payload.device) return;
    DeviceObject& device = *payload.device;
    const DeviceLastRight right = payload.right;
    bool save = false;
    {
        std::lock_guard hold(list.lock_);
        const bool same = device.GetLastRight() == right;
        if (!same) device.SetLastRight(right);
        // The mode event is skipped when the sender asked for quiet or the device has already
        // raised its status event.
        const bool raise = payload.quiet == 0 && !device.statusEventRaised();
        // The device is saved when either its mode or its stored right changed, and the save runs
        // after the lock is released.
        save = list.ApplyRight(device, right, raise, false) || !same;
    }
    if (save) list.SaveDevice(device);
}

void DevicesStorageList::GetMessageTrustedDevice(const EventRecord& record, void* context) {
    auto& list = *static_cast<DevicesStorageList*>(context);
    DeviceValuePayload payload;
    std::memcpy(&payload, record.data, sizeof payload);
    if (!payload.device) return;
    DeviceObject& device = *payload.device;
    bool save = false;
    {
        std::lock_guard hold(list.lock_);
        // The event's value becomes the trust level. 1 reports a trusted application, and 2 or
        // more re-applies the last right, raising a mode event only on a change and when no status
        // event was raised. 0 or less only stores the level.
        device.SetTrustLevel(static_cast<std::uint32_t>(payload.value));
        if (payload.value == 1) {
            list.RaiseDevicePayload(event::kTrustedAppFound, 1, device);
        } else if (payload.value >= 2) {
            save =
                list.ApplyRight(device, device.GetLastRight(), !device.statusEventRaised(), true);
        }
    }
    if (save) list.SaveDevice(device);
}

void DevicesStorageList::GetMessageRightsListChanged(const EventRecord&, void* context) {
    auto& list = *static_cast<DevicesStorageList*>(context);
    std::lock_guard hold(list.lock_);
    for (const auto& device : list.devices_) {
        // Local printers are rechecked even when disconnected.
        if (device->IsConnected() || device->GetDeviceType() == device_type::kLocalPrinter)
            list.RaiseDevicePayload(event::kDeviceRecheck, 1, *device);
    }
}
