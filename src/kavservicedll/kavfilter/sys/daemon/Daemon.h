// The driver loaded: its state, the control device, the volume filters and the watch over the
// volumes, started and stopped in their order.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kavservicedll/kavfilter/sys/Driver.h"
#include "kavservicedll/kavfilter/sys/daemon/CallerIdentity.h"
#include "kavservicedll/kavfilter/sys/daemon/ModelDriverHost.h"
#include "kavservicedll/kavfilter/sys/daemon/VolumeMounts.h"

namespace kavflt {

class ControlServer;
class VolumeWatcher;

class Daemon {
public:
    // Cleans what a killed driver left (mounts under kavflt/volumes), filters the volumes
    // present, keeps following them and opens the control device. Null, with the reason in
    // `error`, when it cannot, or when another driver runs on the workstation. A file operation
    // waits at most `traceRoomWait` for the client to make room for its trace record.
    static std::unique_ptr<Daemon> Start(std::chrono::milliseconds traceRoomWait,
                                         std::string& error);
    // Closes the control device, unmounts every volume, points the letters back at their
    // folders and removes the control socket.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

private:
    explicit Daemon(const RememberedState& recovered);

    CallerIdentity callers_;
    VolumeMounts mounts_;
    ModelDriverHost host_;
    Driver driver_;
    std::unique_ptr<ControlServer> control_;
    std::unique_ptr<VolumeWatcher> watcher_;
    int instanceLock_ = -1;  // held while this driver runs
};

}  // namespace kavflt
