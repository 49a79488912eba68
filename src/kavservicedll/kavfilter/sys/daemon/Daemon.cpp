#include "kavservicedll/kavfilter/sys/daemon/Daemon.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "kavservicedll/kavfilter/sys/daemon/ControlServer.h"
#include "kavservicedll/kavfilter/sys/daemon/RememberedStateFile.h"
#include "kavservicedll/kavfilter/sys/daemon/VolumeWatcher.h"
#include "platform/model/drive_links.h"
#include "platform/model/model.h"

namespace kavflt {

Daemon::Daemon(const RememberedState& recovered)
    : mounts_([this](std::uint32_t pid, std::uint32_t uid) { return callers_.Resolve(pid, uid); }),
      host_(mounts_, callers_),
      driver_(host_, recovered) {}

namespace {

// One driver per workstation: a second one would take the first one's mounts for stale ones.
// The lock goes with its process, so a killed driver never keeps the next one out; while it is
// held, the letters of arriving volumes wait for this driver.
int LockInstance(std::string& error) {
    const int fd = plat::model::LockFilterDriver();
    if (fd >= 0) return fd;
    if (errno == EAGAIN) {
        error = "another kavflt is running on this workstation";
    } else {
        error = "cannot lock " + (plat::model::Subfolder("kavflt") / "driver.lock").string() +
                ": " + std::strerror(errno);
    }
    return -1;
}

// The driver holds a descriptor for every file the kernel knows on its drives, so the soft
// open-file limit it inherits (1024 as a rule) would run out long before the hard one.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    const rlim_t inherited = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::fprintf(stderr, "kavflt: cannot raise the open-file limit from %llu to %llu: %s\n",
                     static_cast<unsigned long long>(inherited),
                     static_cast<unsigned long long>(limit.rlim_max), std::strerror(errno));
}

}  // namespace

std::unique_ptr<Daemon> Daemon::Start(std::chrono::milliseconds traceRoomWait, std::string& error) {
    RaiseDescriptorLimit();
    const int lock = LockInstance(error);
    if (lock < 0) return nullptr;
    VolumeMounts::CleanStaleMounts();
    // A driver killed while the service was connected left its state: the volumes stay closed
    // as the service had them until the service is back.
    const RememberedState recovered = RememberedStateFile::OfModel().Load();
    if (recovered.connected)
        std::fprintf(stderr,
                     "kavflt: the previous driver ended while its client was connected; %zu "
                     "volume settings and the default action %u are enforced until the client "
                     "is back\n",
                     recovered.settings.size(), static_cast<unsigned>(recovered.defaultAction));
    std::unique_ptr<Daemon> daemon(new Daemon(recovered));
    daemon->instanceLock_ = lock;
    daemon->driver_.SetTraceRoomWait(traceRoomWait);
    // The volumes present now are filtered before the control device opens, so that a client
    // that connects finds them all.
    daemon->watcher_ = VolumeWatcher::Start(daemon->driver_, daemon->mounts_, error);
    if (!daemon->watcher_) return nullptr;
    daemon->control_ = ControlServer::Start(daemon->driver_, error);
    if (!daemon->control_) return nullptr;
    return daemon;
}

Daemon::~Daemon() {
    // Nothing new is mounted once the watch and the control device are gone.
    watcher_.reset();
    control_.reset();
    mounts_.DetachAll();
    // No longer running, so that the last pass over the letters leads those still waiting for
    // this driver to their folders.
    if (instanceLock_ >= 0) ::close(instanceLock_);
    plat::model::SyncDriveLinks();
}

}  // namespace kavflt
