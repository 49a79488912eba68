// The driver-wide state and the control device: one client at a time, the control requests,
// the trace buffer read by the client, the trusted processes, the default action, the file
// white list, the volume settings list and the volume filters. No FUSE and no sockets here: the
// daemon maps its connections and mounts onto these calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavservicedll/kavfilter/sys/FileRequests.h"
#include "kavservicedll/kavfilter/sys/StorageFacts.h"
#include "kavservicedll/kavfilter/sys/VolumeSettings.h"
#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {

class VolumeFilter;

// A mounted volume as the driver knows it.
struct VolumeIdentity {
    std::u16string volumeName;  // "\\?\Volume{GUID}\": the key of a volume
    std::u16string dosName;     // "E:\", empty while the volume has no letter
    std::u16string
        storageDeviceName;  // object name of the storage device, e.g. "\Device\Harddisk2\DR2"
    StorageFacts storage;
};

// The user information of a logon session, as the record carries it.
struct UserInformation {
    std::u16string logonDomain;
    std::u16string logonServer;
    std::u16string userName;
};

// What the driver must not forget when its process dies: whether the service was connected,
// the default action and the volume settings list. A driver started again after a crash takes
// them back and enforces them until the service is connected again.
struct RememberedState {
    bool connected = false;
    KavAction defaultAction = 0;
    std::vector<VolumeSetting> settings;
};

// What the driver asks of its host (the daemon, or a test).
class DriverHost {
public:
    virtual ~DriverHost() = default;
    // Opens the volume a control request names ("E:\", "E:", a volume name or a native path).
    // STATUS_NO_MEDIA_IN_DEVICE for a drive without a medium, STATUS_OBJECT_NAME_NOT_FOUND
    // for what the workstation does not have.
    virtual NTSTATUS OpenVolume(const std::u16string& name, VolumeIdentity& volume) = 0;
    // Puts a filter above `volume` now (a FUSE mount over it); the driver has created the
    // filter and decided that it may be attached.
    virtual NTSTATUS AttachFilter(const VolumeIdentity& volume,
                                  const std::shared_ptr<VolumeFilter>& filter) = 0;
    // The user of a logon id; false when there is none.
    virtual bool LookupUser(std::uint64_t logonId, UserInformation& user) = 0;
    // The system time as local time, in 100-ns units since 1601.
    virtual std::uint64_t LocalFileTime() = 0;
    // Keeps `state` where the next driver finds it; called after each change, one at a time.
    virtual void Remember(const RememberedState& /*state*/) {}
    // A line for the driver's log: what went wrong or needs an administrator's eye without
    // failing a request, such as trace records lost. May be called from any thread at once.
    virtual void Report(const std::string& /*line*/) {}
};

class Driver {
public:
    explicit Driver(DriverHost& host);
    // A driver that takes up what its killed predecessor remembered: while `recovered` says
    // the service was connected, the filters enforce the remembered actions until the service
    // opens the control device again.
    Driver(DriverHost& host, const RememberedState& recovered);
    // Whether the filters enforce while no client has the control device (after a crash).
    bool Recovering() const;
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The control device. Open fails with STATUS_DEVICE_ALREADY_ATTACHED while a client has it.
    NTSTATUS OpenControl();
    void CloseControl();
    NTSTATUS Control(std::uint32_t code, const std::uint8_t* input, std::size_t inputSize,
                     std::uint8_t* output, std::size_t outputSize, std::size_t& returned);
    // Takes up to `size` bytes from the front of the trace buffer.
    std::size_t ReadTrace(std::uint8_t* output, std::size_t size);
    // How long a file operation waits at most for the client to make room for its record.
    void SetTraceRoomWait(std::chrono::milliseconds wait);
    bool Connected() const;

    // A volume the host found mounted: the filter to put above it when it passes the
    // external-storage test, else null. The filter takes its action from the volume settings
    // list or the default action.
    std::shared_ptr<VolumeFilter> VolumeMounted(const VolumeIdentity& volume);
    // The volume went away: its filter stops tracking and is forgotten.
    void VolumeRemoved(const std::u16string& volumeName);
    // The filter above a volume, or null.
    std::shared_ptr<VolumeFilter> FilterOf(const std::u16string& volumeName) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kavflt
