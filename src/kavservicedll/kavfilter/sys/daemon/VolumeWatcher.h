// Follows the model's volumes as the driver's mount handling would follow mounts: a volume
// that appears (a drive letter and a medium) is offered to the driver and, when the driver
// puts a filter above it, mounted; a volume that goes away (unplugged, its device disabled,
// its letter or medium gone) is unmounted and forgotten. It looks at every device broadcast
// and, as a safety net for a missed one, every two seconds.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "kavservicedll/kavfilter/sys/Driver.h"
#include "kavservicedll/kavfilter/sys/daemon/VolumeMounts.h"
#include "platform/unique_fd.h"

namespace plat::notify {
class Listener;
}

namespace kavflt {

class VolumeWatcher {
public:
    // Compares the volumes once, then keeps following them on its own thread. Null, with the
    // reason in `error`, when the broadcasts cannot be received.
    static std::unique_ptr<VolumeWatcher> Start(Driver& driver, VolumeMounts& mounts,
                                                std::string& error);
    ~VolumeWatcher();  // stops following; the mounts stay
    VolumeWatcher(const VolumeWatcher&) = delete;
    VolumeWatcher& operator=(const VolumeWatcher&) = delete;

    // One comparison of the model's volumes with the mounts.
    void Rescan();

private:
    VolumeWatcher(Driver& driver, VolumeMounts& mounts,
                  std::unique_ptr<plat::notify::Listener> listener, int stopFd);
    void Follow();

    Driver& driver_;
    VolumeMounts& mounts_;
    std::unique_ptr<plat::notify::Listener> listener_;
    const plat::UniqueFd stopFd_;  // an eventfd: ends the thread
    std::thread thread_;
};

}  // namespace kavflt
