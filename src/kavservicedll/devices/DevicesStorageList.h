// The service's memory of every device it has recognised: loaded from the `devices` table at
// start, extended by enumeration, kept in step with the table row by row, and the place where a
// device's right becomes a device mode handed to the device's class. It raises the device
// events and answers the rights engine's "device right changed".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavservicedll/devices/DeviceObject.h"
#include "platform/sync.h"

class CEvtMan;
class CRightsList;
class CSQLManager;
class KavFilter;
class Logger;
struct EventRecord;

// What the list needs of the rest of the service, so that it can be built over a test's own
// database and event manager.
struct DevicesStorageEnvironment {
    CSQLManager& database;
    CEvtMan& events;
    CRightsList& rights;
    KavFilter& filter;
    Logger& log;
};

class DevicesStorageList {
public:
    // On the process's database, event manager, rights list, filter client and log; created on
    // first use.
    static DevicesStorageList& Instance();
    explicit DevicesStorageList(const DevicesStorageEnvironment& environment);
    ~DevicesStorageList();
    DevicesStorageList(const DevicesStorageList&) = delete;
    DevicesStorageList& operator=(const DevicesStorageList&) = delete;

    // Reads every stored device with its stored state and the keyboard figures: a device stored
    // as connected counts as connected until a walk misses it (re-enabling at start relies on
    // that).
    // False when the last query failed.
    bool LoadList();

    // Enumeration: before a walk, each device met (the list takes the candidate when it is new:
    // true), and after the walk.
    void ClearSeen();
    bool SetConnected(std::unique_ptr<DeviceObject>& candidate, plat::DWORD nodeStatus,
                      bool volumeArrived);
    void MarkAbsentDisconnected();
    void SetDisconnected(DeviceObject& device);

    // The mode a right code gives this device now (trust levels, wired network for 500).
    static DeviceMode ModeForRight(const DeviceObject& device, std::uint32_t code);
    // Hands the mode of `right` to the device; whether its mode or a flag changed.
    bool ApplyRight(DeviceObject& device, const DeviceLastRight& right, bool raiseEvent,
                    bool onlyIfChanged);
    // Gives every connected device its right again (start, console, offline passwords); when
    // not quiet also the driver's action for volumes of unknown devices.
    void SyncDeviceModesWithRights(bool quiet);

    // The console's commands by position (from 0); false for a position outside the list.
    bool EnableDevice(size_t position);
    bool DisableDevice(size_t position);
    bool DeleteDevice(size_t position);
    bool SetUserDescription(size_t position, const std::optional<std::u16string>& text);
    // The device report: one tab-separated line per device.
    std::string ListAll();

    // Look-ups; a device stays valid while it is listed (a deleted one while events may still
    // name it).
    DeviceObject* FindByInstanceId(std::string_view instanceId);
    DeviceObject* FindByVolumePath(std::u16string_view path);
    DeviceObject* FindByTrustedAppPath(std::u16string_view path);
    // Stores what the filter client found of a device's volumes; false when none was reported
    // or no device has this instance id.
    bool SetCapacityAndVolumes(std::string_view instanceId, std::uint64_t capacity,
                               std::vector<std::u16string> volumes);

    void SaveDevice(const DeviceObject& device);
    void SaveAll();

    size_t Count();
    DeviceObject* GetAt(size_t position);
    std::uint32_t KeyboardCount();
    std::string FirstKeyboardConnectTime();

    // The list's recursive lock, for callers that walk the list (re-enabling at stop).
    plat::sync::CriticalSection& lock() { return lock_; }

private:
    static void GetMessageDeviceRightChanged(const EventRecord& record, void* context);
    static void GetMessageTrustedDevice(const EventRecord& record, void* context);
    static void GetMessageRightsListChanged(const EventRecord& record, void* context);

    DeviceObject* FindEqual(const DeviceObject& candidate);
    void RaiseStatusChanged(DeviceObject& device, std::int32_t status, bool reapply);
    void RaiseModeChanged(DeviceObject& device, DeviceMode mode);
    void RaiseDevicePayload(int kind, std::int32_t value, DeviceObject& device);
    bool SetModeByConsole(size_t position, DeviceMode mode);

    CSQLManager& database_;
    CEvtMan& events_;
    CRightsList& rights_;
    KavFilter& filter_;
    Logger& log_;
    plat::sync::CriticalSection lock_;
    std::vector<std::unique_ptr<DeviceObject>> devices_;
    std::vector<const DeviceObject*> seen_;
    // Deleted devices stay alive here until the process ends: queued events may still name them.
    std::vector<std::unique_ptr<DeviceObject>> retired_;
    std::uint32_t keyboardCount_ = 0;
    std::string firstKeyboardConnectTime_;
};
