// The service's side of the filter driver: starts the driver's service, holds its control
// device, and turns device rights into driver commands and Setup changes. One per process,
// created on first use; one lock serialises every driver call and every use of the volume map.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kavservicedll/devices/ControlMode.h"
#include "kavservicedll/devices/DeviceTypes.h"
#include "kavservicedll/devices/RightWord.h"
#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"
#include "kavservicedll/kavfilter/user/ThreadsController.h"
#include "kavservicedll/kavfilter/user/usblight/UsbEnumerator.h"
#include "platform/control_device.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "platform/win_types.h"

class Logger;

class KavFilter {
public:
    // The process's filter client, logging to the process's log.
    static KavFilter& Instance();

    // A client of its own, for a caller that needs its log elsewhere.
    explicit KavFilter(Logger& log);
    // Ends the request threads, as Close does, and lets the control device go.
    ~KavFilter();
    KavFilter(const KavFilter&) = delete;
    KavFilter& operator=(const KavFilter&) = delete;

    // Told of what a request found of a device's storage: its instance id, capacity and volume
    // paths. Set before the first request (the service hands them to its device list).
    using VolumesFound = std::function<void(std::string_view instanceId, std::uint64_t capacity,
                                            std::vector<std::u16string> volumes)>;
    void SetVolumesListener(VolumesFound listener) { volumesFound_ = std::move(listener); }

    // Starts the service "KavFlt" when it does not run, opens \\.\KavFlt, sets the default
    // action to allow and registers the own process (and csrss.exe) as trusted. From then on
    // a lost driver is noticed: the device is opened again when the driver is back (the
    // service manager restarts it) and everything sent to it is sent again.
    bool Open();
    // Waits for the request threads, unregisters the processes and closes the device.
    void Close();
    // How many times the device was opened again after the driver was lost.
    std::uint32_t Reconnections() const { return reconnections_; }
    // Takes no lock: the device list asks while it holds its own lock, and a walk must not wait
    // behind a volume action being sent.
    bool IsOpen() const { return deviceOpen_; }

    // Tells the driver to allow each system disk volume it may have attached to.
    void MakeSureInternalSystemDiskIsAlowed();
    bool SetDefaultAction(kavflt::KavAction action);
    // Adds or removes a process in the driver's trusted process list; whether the driver took it.
    bool SetProcessEntry(plat::DWORD processId, bool add);
    // Unregisters every registered process (`all`), or those that have ended.
    void RemoveDeadProcesses(bool all);
    // The white-list block (its leading 16-bit size first; empty to clear the list).
    void SendFileWhiteList(std::span<const std::uint8_t> block);

    // Applies `action` to the device on a thread of its own; whether that thread started. Without
    // the control device every request is carried out at the device node (ControlMode::Driver).
    // The trust level is taken with the request; enforcement does not depend on it.
    bool SetDeviceRights(std::u16string_view instanceId, RightWord action, ControlMode controlMode,
                         bool childrenOnly, DeviceType deviceType, std::uint32_t trustLevel);

    // Sends `kavAction` with the trace and white-list bits to each volume of the device (or to
    // the drive "X:" the id names). The number of volumes set, -1 when the medium is missing, 0
    // when none was set; `volumeCount` is the number of volumes tried.
    int EnableFiltering(std::u16string_view instanceId, kavflt::KavAction kavAction, bool trace,
                        bool whiteList, std::uint32_t& volumeCount, bool anyBus);

    // The next trace record into `record` (at most `capacity` bytes) and its size; size 0 when
    // none is waiting. False when the device cannot be read or the record cannot be taken; a
    // record larger than `capacity` is then dropped (its size reported), so the next call goes
    // on with the one after it.
    bool ReadLogLine(std::uint8_t* record, std::uint32_t capacity, std::uint32_t& size);

    // Re-reads the volume map when its last refresh is 500 ms or more ago.
    void RefreshUsbEnumeratorIfNeeded();
    // Has the next use of the volume map re-read it, as after a volume's arrival.
    void MarkVolumeMapStale();
    // The mount paths of the device's volumes, from a fresh enough volume map.
    std::vector<std::u16string> GetDeviceVolumes(std::u16string_view instanceId,
                                                 std::uint64_t* capacity = nullptr);

private:
    struct SetRightsRequest;

    void EnableFilteringThreadProc(const SetRightsRequest& request);
    void RunRequest(const SetRightsRequest& request);
    // The volume loop of a request; the last EnableFiltering result, and whether the loop was
    // ended on purpose (stop or cancellation) in `controlled`.
    int FilterVolumes(const SetRightsRequest& request, plat::DWORD& wait, bool& controlled);
    void EnableIphoneBeforeDisabling(const SetRightsRequest& request);
    // Waits briefly for the device's volumes and lets its first volume be written (allowed) or
    // takes the write rights away from everyone (blocked or read-only).
    void PrepareVolumeAccess(const SetRightsRequest& request, DeviceMode mode);

    plat::WinError SendVolumeAction(const std::u16string& volumeName, kavflt::KavAction action,
                                    const std::u16string& deviceName, bool anyBus);
    plat::WinError Control(std::uint32_t code, std::span<const std::uint8_t> input);
    // The watch over the driver: waits for its loss, then for its return (the drives stay
    // closed meanwhile), and gives it back what it had been told.
    void WatchDriver();
    bool ReopenWhenBack();
    void SendEverythingAgain();
    void WaitForStart();
    void RegisterSystemProcesses();

    // Sleeps up to `milliseconds`; false when Close asked the request threads to stop.
    bool SleepUnlessStopped(plat::DWORD milliseconds);
    bool Stopping();

    VolumesFound volumesFound_;
    Logger& log_;
    plat::sync::CriticalSection lock_;  // the driver, the processes, the trace buffer, the map
    plat::scm::Manager manager_;
    plat::scm::Service service_;
    std::shared_ptr<plat::device::ControlDevice> device_;
    std::atomic<bool> deviceOpen_ = false;  // device_ is set
    std::vector<plat::DWORD> registeredProcesses_;
    // What the driver has been told, to tell a driver that comes back: the default action,
    // the white list, and each volume's last action by its name (folded).
    struct SentVolumeAction {
        std::u16string volumeName;
        kavflt::KavAction action = 0;
        std::u16string deviceName;
        bool anyBus = false;
    };
    std::optional<kavflt::KavAction> sentDefaultAction_;
    std::optional<std::vector<std::uint8_t>> sentWhiteList_;
    std::map<std::u16string, SentVolumeAction> sentVolumeActions_;
    std::thread driverWatch_;
    std::atomic<std::uint32_t> reconnections_ = 0;
    std::array<std::uint8_t, kavflt::kTraceBufferSize> traceBuffer_{};
    std::uint32_t traceReadPosition_ = 0;
    std::uint32_t traceFill_ = 0;
    usb_light::UsbEnumerator volumeMap_;
    bool volumeMapRefreshed_ = false;
    plat::DWORD volumeMapTick_ = 0;
    ThreadsController threadsController_;

    // The stop flag and the running request count, which Close waits on.
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    bool stop_ = false;
    std::uint32_t runningRequests_ = 0;
};
