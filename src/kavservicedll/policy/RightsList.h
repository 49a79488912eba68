// The rights list: the service's one policy table. It holds every row of `thrusted` in memory,
// answers which right applies to a device (offline unlock codes, the global modes, the device's
// trusted flag, then the best-matching row), replaces the table from a list the console sends, and
// announces changes through the event manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavservicedll/devices/DeviceTypes.h"
#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"
#include "kavservicedll/policy/RightEntry.h"
#include "platform/sync.h"

class ApplicationSettings;
class CEvtMan;
class CSQLManager;
class DeviceObject;
class KavFilter;
class Logger;
class OfflineTempPassword;
struct EventRecord;

class CRightsList {
public:
    // The process's rights list, created on first use on the process's event manager,
    // database, settings and log.
    static CRightsList& Instance();

    CRightsList();
    // On given ones (a test's own); they must outlive the list, and the event manager must stop
    // delivering before the list goes (subscriptions cannot be taken back).
    CRightsList(CEvtMan& events, CSQLManager& database, const ApplicationSettings& settings,
                KavFilter& filter, Logger& log);
    ~CRightsList();
    CRightsList(const CRightsList&) = delete;
    CRightsList& operator=(const CRightsList&) = delete;

    // The right that applies to `device` now. The modes are read from the settings at every
    // call; the rows are those of the last LoadList. It takes no lock of the list: it works on
    // the list as loaded when it starts, which no later load changes, so it may run on any
    // thread while a load goes on. A caller that wants several answers from one list holds
    // Hold() around them.
    RightResult FindRight(const DeviceObject& device) const;
    // What the filter driver does with volumes of devices it was not told about: deny when the
    // rules deny a device nobody listed, else allow.
    kavflt::KavAction UnknownDeviceAction() const;

    // Reloads the rows from `thrusted`, logs them and the rights hash.
    void LoadList();

    // Handler of 401 "list changed". Sub-kind 2 replaces the table with the console's list; the
    // data length in the record's header is taken as the length of the data that follows it.
    void GetMessageListChanged(const EventRecord& event);
    // The same for a caller that knows how many bytes the payload has (the console's command):
    // a header whose data length runs past `payloadSize` is refused.
    void GetMessageListChanged(const EventRecord& event, size_t payloadSize);
    // Handler of 101 "device status changed" (acts on status 1, connected).
    void GetMessageDeviceStatusChanged(const EventRecord& event);
    // Handler of 104 "device re-check" (acts on status 1).
    void GetMessageDeviceReCheck(const EventRecord& event);
    // Handler of 703 "otp used": stores the code the event carries unless it is stored already
    // (a code accepted through AddOfflinePassword comes back this way).
    void GetMessageOtpUsed(const EventRecord& event);

    // An offline unlock code as the user typed it, with the device key it was given for
    // (empty for a global code). True when the code was accepted.
    bool AddOfflinePassword(std::string_view typed, std::string_view deviceKey);
    // The periodic check: when an accepted code has run out since the last check, every
    // device's right is found again, so that the device it unlocked is closed on time.
    void CheckOfflinePasswords();

    // Deletes the rows of one device, of every file-types value, and reloads.
    void RemoveDeviceRights(DeviceType type, std::uint32_t vid, std::uint32_t pid,
                            std::string_view serialNo);

    // Every row, class entries included, as the console reads it (see rights_text::ConsoleText).
    std::u16string GetRightsText();

    // The rows as last loaded, in load order.
    std::vector<RightEntry> Entries() const;
    // The rights hash of the last load.
    std::string RightsHash() const;

    // The list's lock, for a caller that needs one consistent view across several calls. It is
    // taken before the database's lock (and the filter client's).
    std::unique_lock<plat::sync::CriticalSection> Hold() {
        return std::unique_lock<plat::sync::CriticalSection>(lock_);
    }

private:
    using Snapshot = std::shared_ptr<const std::vector<RightEntry>>;

    static void OnDeviceStatusChanged(const EventRecord& event, void* context);
    static void OnDeviceReCheck(const EventRecord& event, void* context);
    static void OnListChanged(const EventRecord& event, void* context);
    static void OnOtpUsed(const EventRecord& event, void* context);

    Snapshot CurrentEntries() const;
    void ListChanged(const EventRecord& event, std::optional<size_t> payloadSize);
    // Sub-kind 2: replaces `thrusted` with the rows of the pair stream `data`.
    void ReplaceRights(std::span<const std::uint8_t> data);
    void DeviceChanged(const EventRecord& event, bool recheck);

    CEvtMan& events_;
    CSQLManager& database_;
    const ApplicationSettings& settings_;
    KavFilter& filter_;
    Logger& log_;
    // The accepted offline unlock codes; FindRight asks them first.
    std::unique_ptr<OfflineTempPassword> passwords_;

    // Serialises LoadList, the handlers, RemoveDeviceRights and GetRightsText.
    mutable plat::sync::CriticalSection lock_;
    // The rows in load order, replaced whole by each load. Guarded by snapshotLock_, a leaf
    // held only to copy or swap the pointer, so FindRight never waits on a load.
    mutable std::mutex snapshotLock_;
    Snapshot entries_;
    std::string hash_;  // guarded by snapshotLock_
};
