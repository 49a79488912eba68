/*
 * Runs the driver through a State that holds the host, a DriverShared handed to every
 * VolumeFilter, the volume settings and the filters keyed by volume name. Control requests are
 * parsed and applied to the shared state or to a filter. Changes to the connection, the default
 * action or the settings go to host.Remember, and the recovering constructor takes them back.
 * Filters arrive two ways, from VolumeMounted and from SetVolumeAction, both under attachMutex so
 * that one volume gets one filter. attachMutex is always taken before filtersMutex.
 */
#include "kavservicedll/kavfilter/sys/Driver.h"

#include <map>
#include <mutex>

#include "kavservicedll/kavfilter/sys/ControlRequests.h"
#include "kavservicedll/kavfilter/sys/DriverShared.h"
#include "kavservicedll/kavfilter/sys/VolumeFilter.h"
#include "kavservicedll/kavfilter/sys/VolumeSettings.h"
#include "kavservicedll/kavfilter/sys/interface/LittleEndian.h"

namespace kavflt {

struct Driver::State {
    explicit State(DriverHost& driverHost)
        : host(driverHost), shared(std::make_shared<DriverShared>(driverHost)) {}

    // A filter for `volume`, named and configured as a new filter is: the default action
    // while the service is connected (none for internal buses), unless the service already
    // said what this volume gets.
    std::shared_ptr<VolumeFilter> CreateFilter(const VolumeIdentity& volume, std::uint32_t busType);
    std::shared_ptr<VolumeFilter> Find(const std::u16string& volumeName) const;
    void Register(const std::shared_ptr<VolumeFilter>& filter);

    NTSTATUS SetVolumeAction(const std::uint8_t* input, std::size_t size);
    NTSTATUS StopVolumeTracing(const std::uint8_t* input, std::size_t size);
    NTSTATUS ChangeProcessList(const std::uint8_t* input, std::size_t size);
    NTSTATUS SetDefaultAction(const std::uint8_t* input, std::size_t size);
    NTSTATUS SetWhiteList(const std::uint8_t* input, std::size_t size);
    // Hands the host what must survive a crash; after every change of it.
    void Remember();

    DriverHost& host;
    const std::shared_ptr<DriverShared> shared;
    std::mutex openMutex;  // the connected flag changes only under it
    // Held while filters are created, attached and forgotten, so that one volume never gets
    // two. The host's AttachFilter runs under it and must not call back into the driver's
    // mount handling.
    std::mutex attachMutex;
    mutable std::mutex filtersMutex;  // the map only; lookups never wait for an attach
    std::map<std::u16string, std::shared_ptr<VolumeFilter>> filters;
    VolumeSettings settings;
    std::mutex rememberMutex;  // one copy at a time reaches the host, the newest last
};

namespace {

// "E:" becomes "E:\"; an unknown name stays empty.
std::u16string DosVolumeName(std::u16string_view dosName) {
    // The name is cut to kMaxVolumeNameChars before the backslash is added, so "E:" gives "E:\"
    // and "E:\" stays as it is.
    std::u16string name(dosName.substr(0, kMaxVolumeNameChars));
    if (!name.empty() && name.back() != u'\\') name.push_back(u'\\');
    return name;
}

}  // namespace

std::shared_ptr<VolumeFilter> Driver::State::CreateFilter(const VolumeIdentity& volume,
                                                          std::uint32_t busType) {
    KavAction action = 0;
    // The action stays 0 on SATA and SCSI buses and while not enforcing; otherwise the default
    // action is read once, at creation.
    if (shared->enforcing.load() && busType != BusTypeSata && busType != BusTypeScsi) {
        action = shared->defaultAction.load();
    }
    auto filter = std::make_shared<VolumeFilter>(shared, volume.volumeName, busType, action);
    const std::u16string dosName = DosVolumeName(volume.dosName);
    filter->SetDosName(dosName);
    // A stored setting applies only to a volume with a DOS name. Otherwise a CD-ROM device with a
    // CD file system has the default action replaced by 0.
    if (std::optional<VolumeSetting> setting = settings.Find(dosName);
        setting && !dosName.empty()) {
        filter->SetAction(setting->action);
        filter->SetDeviceId(setting->deviceId);
    } else if (volume.storage.cdromFileSystem && volume.storage.deviceType == FILE_DEVICE_CD_ROM) {
        filter->SetAction(0);
    }
    return filter;
}

std::shared_ptr<VolumeFilter> Driver::State::Find(const std::u16string& volumeName) const {
    // Returns a shared_ptr copy, so a filter removed meanwhile stays alive for the caller.
    std::lock_guard lock(filtersMutex);
    auto found = filters.find(volumeName);
    return found != filters.end() ? found->second : nullptr;
}

void Driver::State::Register(const std::shared_ptr<VolumeFilter>& filter) {
    std::lock_guard lock(filtersMutex);
    // Overwrites any entry with the same name, which is why callers check Find under attachMutex
    // first.
    filters[filter->VolumeName()] = filter;
}

NTSTATUS Driver::State::SetVolumeAction(const std::uint8_t* input, std::size_t size) {
    SetVolumeActionInput request;
    if (NTSTATUS status = ParseSetVolumeAction(input, size, request); !NtSuccess(status)) {
        return status;
    }
    // Remembered first, so that a volume that cannot be opened now (an empty card reader)
    // gets this action when it arrives. A full list refuses before anything is changed.
    if (request.deviceId) {
        if (!settings.Store(request.volumeName, *request.deviceId, request.action)) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        Remember();
    }

    VolumeIdentity volume;
    // A volume that cannot be opened, such as one with no medium, returns the error but keeps any
    // setting just stored.
    if (NTSTATUS status = host.OpenVolume(request.volumeName, volume); !NtSuccess(status)) {
        return status;
    }
    // Held from the lookup to Register, so a concurrent VolumeMounted cannot create a second
    // filter for the same volume.
    std::lock_guard attach(attachMutex);
    // An existing filter is updated in place whatever its bus or the force flag, and it takes the
    // request's name as its DOS name.
    if (std::shared_ptr<VolumeFilter> filter = Find(volume.volumeName)) {
        if (request.deviceId) filter->SetDeviceId(*request.deviceId);
        filter->SetDosName(request.volumeName);
        filter->SetAction(request.action);
        return STATUS_SUCCESS;
    }
    // A new filter needs a storage device name; force bypasses only the external-storage test.
    if (volume.storageDeviceName.empty()) return STATUS_INVALID_PARAMETER;
    std::uint32_t busType = 0;
    if (!PassesExternalStorageTest(volume.storage, busType) && !request.force) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<VolumeFilter> filter = CreateFilter(volume, busType);
    // The filter is registered only after the host attached it, so a failed attach leaves no
    // entry.
    if (NTSTATUS status = host.AttachFilter(volume, filter); !NtSuccess(status)) return status;
    Register(filter);
    return STATUS_SUCCESS;
}

NTSTATUS Driver::State::StopVolumeTracing(const std::uint8_t* input, std::size_t size) {
    std::u16string name;
    if (NTSTATUS status = ParseVolumeName(input, size, name); !NtSuccess(status)) return status;
    VolumeIdentity volume;
    if (NTSTATUS status = host.OpenVolume(name, volume); !NtSuccess(status)) return status;
    std::shared_ptr<VolumeFilter> filter = Find(volume.volumeName);
    if (filter == nullptr) return STATUS_INVALID_PARAMETER;
    // Only stops the tracing: the filter stays registered and keeps its action.
    filter->StopTracing();
    return STATUS_SUCCESS;
}

NTSTATUS Driver::State::ChangeProcessList(const std::uint8_t* input, std::size_t size) {
    ProcessListInput request;
    if (NTSTATUS status = ParseProcessList(input, size, request); !NtSuccess(status)) {
        return status;
    }
    return request.add ? shared->trusted.Add(request.processId)
                       : shared->trusted.Remove(request.processId);
}

NTSTATUS Driver::State::SetDefaultAction(const std::uint8_t* input, std::size_t size) {
    KavAction action = 0;
    if (NTSTATUS status = ParseDefaultAction(input, size, action); !NtSuccess(status)) {
        return status;
    }
    // CreateFilter reads this for filters created afterwards.
    shared->defaultAction.store(action);
    Remember();
    return STATUS_SUCCESS;
}

void Driver::State::Remember() {
    // The snapshot is taken under the lock, so concurrent calls reach the host in the order of
    // their snapshots, the newest last.
    std::lock_guard lock(rememberMutex);
    host.Remember({shared->connected.load(), shared->defaultAction.load(), settings.All()});
}

NTSTATUS Driver::State::SetWhiteList(const std::uint8_t* input, std::size_t size) {
    std::shared_ptr<const WhiteList> list;
    if (NTSTATUS status = WhiteList::Parse(input, size, list); !NtSuccess(status)) {
        return status;
    }
    // The list is parsed in full before it replaces the old one, so a bad list leaves the old one
    // in place.
    shared->whiteList.Replace(std::move(list));
    return STATUS_SUCCESS;
}

Driver::Driver(DriverHost& host) : state_(std::make_unique<State>(host)) {}

Driver::Driver(DriverHost& host, const RememberedState& recovered) : Driver(host) {
    // A predecessor whose client had closed the device, or that stopped in order, leaves
    // nothing to take up: the driver then starts as new.
    if (!recovered.connected) return;
    // The settings only go into the list, and filters take them up as their volumes are mounted or
    // named.
    for (const VolumeSetting& setting : recovered.settings)
        state_->settings.Store(setting.volumeName, setting.deviceId, setting.action);
    state_->shared->defaultAction.store(recovered.defaultAction);
    // enforcing is true while connected stays false, which makes Recovering() true until
    // OpenControl.
    state_->shared->enforcing.store(recovered.connected);
}

bool Driver::Recovering() const {
    // True only from a recovering construction until the first OpenControl, because CloseControl
    // clears enforcing too.
    return state_->shared->enforcing.load() && !state_->shared->connected.load();
}

Driver::~Driver() = default;

NTSTATUS Driver::OpenControl() {
    std::lock_guard lock(state_->openMutex);
    // The lock keeps two concurrent opens from both seeing connected as false.
    if (state_->shared->connected.load()) return STATUS_DEVICE_ALREADY_ATTACHED;
    state_->shared->connected.store(true);
    state_->shared->enforcing.store(true);
    state_->shared->trace.Connect();
    // Records connected as true, so a crash from here on leaves a state to recover.
    state_->Remember();
    return STATUS_SUCCESS;
}

void Driver::CloseControl() {
    std::lock_guard lock(state_->openMutex);
    state_->shared->trace.Disconnect();
    // Trusted processes are dropped, and connected as false is remembered, so a driver started
    // later starts as new.
    state_->shared->trusted.Clear();
    state_->shared->connected.store(false);
    state_->shared->enforcing.store(false);
    state_->Remember();
}

bool Driver::Connected() const {
    return state_->shared->connected.load();
}

NTSTATUS Driver::Control(std::uint32_t code, const std::uint8_t* input, std::size_t inputSize,
                         std::uint8_t* output, std::size_t outputSize, std::size_t& returned) {
    // Only IOCTL_FILTER_GET_VERSION reports output bytes; every other path leaves 0.
    returned = 0;
    switch (code) {
        case IOCTL_FILTER_GET_VERSION:
            // The version is written as a 4-byte little-endian value.
            if (output == nullptr || outputSize < 4) return STATUS_INVALID_PARAMETER;
            le::WriteU32(output, kInterfaceVersion);
            returned = 4;
            return STATUS_SUCCESS;
        case IOCTL_FILTER_SET_VOLUME_ACTION:
            return state_->SetVolumeAction(input, inputSize);
        case IOCTL_FILTER_STOP_VOLUME_TRACING:
            return state_->StopVolumeTracing(input, inputSize);
        case IOCTL_FILTER_PROCESS_LIST:
            return state_->ChangeProcessList(input, inputSize);
        case IOCTL_FILTER_SET_DEFAULT_ACTION:
            return state_->SetDefaultAction(input, inputSize);
        case IOCTL_FILTER_SET_FILE_WHITE_LIST:
            return state_->SetWhiteList(input, inputSize);
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

void Driver::SetTraceRoomWait(std::chrono::milliseconds wait) {
    state_->shared->trace.SetRoomWait(wait);
}

std::size_t Driver::ReadTrace(std::uint8_t* output, std::size_t size) {
    return state_->shared->trace.Read(output, size);
}

std::shared_ptr<VolumeFilter> Driver::VolumeMounted(const VolumeIdentity& volume) {
    std::lock_guard attach(state_->attachMutex);
    // A volume the service had filtered on purpose keeps its filter whatever its bus.
    if (std::shared_ptr<VolumeFilter> existing = state_->Find(volume.volumeName)) return existing;
    std::uint32_t busType = 0;
    // A volume that fails the test and has no registered filter gets null.
    if (!PassesExternalStorageTest(volume.storage, busType)) return nullptr;
    std::shared_ptr<VolumeFilter> filter = state_->CreateFilter(volume, busType);
    state_->Register(filter);
    return filter;
}

void Driver::VolumeRemoved(const std::u16string& volumeName) {
    std::shared_ptr<VolumeFilter> filter;
    {
        // The same lock order as SetVolumeAction, attachMutex then filtersMutex, so the two cannot
        // deadlock.
        std::lock_guard attach(state_->attachMutex);
        std::lock_guard lock(state_->filtersMutex);
        auto found = state_->filters.find(volumeName);
        if (found == state_->filters.end()) return;
        filter = std::move(found->second);
        state_->filters.erase(found);
    }
    // Called outside both locks, after the map has let go of the filter. The local shared_ptr
    // keeps it alive until this returns.
    filter->Discard();
}

std::shared_ptr<VolumeFilter> Driver::FilterOf(const std::u16string& volumeName) const {
    // Takes only filtersMutex, so a filter still being attached is not yet visible here.
    return state_->Find(volumeName);
}

}  // namespace kavflt
