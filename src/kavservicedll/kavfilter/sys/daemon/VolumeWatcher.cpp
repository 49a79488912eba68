#include "kavservicedll/kavfilter/sys/daemon/VolumeWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "kavservicedll/kavfilter/sys/VolumeFilter.h"
#include "platform/model/drive_links.h"
#include "platform/notify.h"

namespace kavflt {

namespace {

constexpr int kRescanIntervalMs = 2000;

// A volume the driver can see mounted: one that programs reach through a drive letter.
bool Present(const ModelVolume& volume) {
    return volume.letter != 0 && volume.HasMedium() && !volume.mountPoint.empty();
}

}  // namespace

std::unique_ptr<VolumeWatcher> VolumeWatcher::Start(Driver& driver, VolumeMounts& mounts,
                                                    std::string& error) {
    plat::WinError listenError = plat::ERROR_SUCCESS;
    // Listening before the first comparison, so that nothing plugged in between is missed.
    std::unique_ptr<plat::notify::Listener> listener = plat::notify::Listener::Open(listenError);
    if (!listener) {
        error = "cannot receive device broadcasts (error " + std::to_string(listenError) + ")";
        return nullptr;
    }
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        error = "cannot create an event";
        return nullptr;
    }
    std::unique_ptr<VolumeWatcher> watcher(
        new VolumeWatcher(driver, mounts, std::move(listener), stopFd));
    watcher->Rescan();
    watcher->thread_ = std::thread([raw = watcher.get()] { raw->Follow(); });
    return watcher;
}

VolumeWatcher::VolumeWatcher(Driver& driver, VolumeMounts& mounts,
                             std::unique_ptr<plat::notify::Listener> listener, int stopFd)
    : driver_(driver), mounts_(mounts), listener_(std::move(listener)), stopFd_(stopFd) {}

VolumeWatcher::~VolumeWatcher() {
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(stopFd_.get(), &one, sizeof one);
    (void)ignored;
    if (thread_.joinable()) thread_.join();
}

void VolumeWatcher::Follow() {
    for (;;) {
        pollfd fds[2] = {{stopFd_.get(), POLLIN, 0}, {listener_->fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, kRescanIntervalMs);
        if (ready < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        // Every broadcast waiting is taken before one comparison covers them all; session
        // changes move no volume.
        bool deviceChange = ready == 0;
        plat::notify::Broadcast message;
        while (listener_->Receive(message))
            deviceChange = deviceChange || message.kind == plat::notify::Kind::DeviceChange;
        if (deviceChange) Rescan();
    }
}

void VolumeWatcher::Rescan() {
    std::vector<ModelVolume> volumes;
    if (!ReadModelVolumes(volumes)) return;
    bool changed = false;

    for (const std::u16string& name : mounts_.MountedVolumes()) {
        const bool present = std::any_of(volumes.begin(), volumes.end(), [&](const ModelVolume& v) {
            return v.identity.volumeName == name && Present(v);
        });
        if (present) continue;
        mounts_.Detach(name);
        driver_.VolumeRemoved(name);
        changed = true;
    }
    // Volumes the driver filters but that could not be mounted: their letters lead nowhere
    // until a mount succeeds, as the files of a volume are never reached past the driver.
    std::set<std::u16string> waiting;
    for (const ModelVolume& volume : volumes) {
        if (!Present(volume) || mounts_.Mounted(volume.identity.volumeName)) continue;
        std::shared_ptr<VolumeFilter> filter = driver_.VolumeMounted(volume.identity);
        if (!filter) continue;  // not an external volume: its letter leads to its folder
        if (!NtSuccess(mounts_.Attach(volume, filter))) {
            // Forgotten again, so that the next comparison tries anew.
            driver_.VolumeRemoved(volume.identity.volumeName);
            waiting.insert(volume.identity.volumeName);
            continue;
        }
        changed = true;
    }
    mounts_.ReconcileLetters(volumes, waiting);
    // Letters of volumes that went away, or that a stopped filter left, follow the table.
    if (changed) plat::model::SyncDriveLinks();
}

}  // namespace kavflt
