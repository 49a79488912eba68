#include "platform/model/drive_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <map>
#include <system_error>

#include "platform/model/devtree_store.h"
#include "platform/model/model.h"

namespace plat::model {

namespace fs = std::filesystem;

namespace {

bool IsLetterLink(const std::string& name) {
    return name.size() == 2 && name[0] >= 'a' && name[0] <= 'y' && name[1] == ':';
}

struct WantedLink {
    fs::path target;       // relative to dosdevices/: the backing folder, or where no medium is
    fs::path filterMount;  // absolute; where the driver mounts this volume
    fs::path attachPoint;  // relative; where a new letter waits for the running driver, or empty
};

// The letter may lead to the backing folder or to the filter's mount of this same volume, and,
// while the driver decides, to the volume's attach point; the mount of another volume that had
// the letter before must not be inherited.
bool Acceptable(const fs::path& link, const WantedLink& wanted) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return false;
    if (target == wanted.target) return true;
    if (!wanted.attachPoint.empty() && target == wanted.attachPoint) return true;
    if (wanted.filterMount.empty()) return false;
    return (link.parent_path() / target).lexically_normal() ==
           wanted.filterMount.lexically_normal();
}

fs::path DriverFolder() {
    return Root() / "kavflt";
}

fs::path DriverLock() {
    return DriverFolder() / "driver.lock";
}

// The GUID of a volume name "\\?\Volume{GUID}\"; empty when it has none.
std::string_view GuidOf(std::string_view volumeName) {
    const size_t open = volumeName.find('{');
    const size_t close = volumeName.find('}', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos || close == open + 1)
        return {};
    const std::string_view guid = volumeName.substr(open + 1, close - open - 1);
    for (const char c : guid) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return {};
    }
    return guid;
}

fs::path LinkOf(char letter) {
    return DosDevices() / std::string{static_cast<char>(letter | 0x20), ':'};
}

}  // namespace

WinError PointDriveLetter(char letter, const fs::path& target) {
    const fs::path link = LinkOf(letter);
    std::error_code ec;
    if (fs::read_symlink(link, ec) == target && !ec) return ERROR_SUCCESS;
    // Named by process and thread, so that two writers never share a temporary link.
    const fs::path temporary =
        link.parent_path() / (link.filename().string() + ".new-" + std::to_string(::getpid()) +
                              "-" + std::to_string(::gettid()));
    fs::remove(temporary, ec);
    ec.clear();
    fs::create_directory_symlink(target, temporary, ec);
    if (!ec) fs::rename(temporary, link, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return ErrorFromErrno(ec.value());
    }
    return ERROR_SUCCESS;
}

fs::path DriveLetterTarget(char letter) {
    const fs::path link = LinkOf(letter);
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return {};
    return (link.parent_path() / target).lexically_normal();
}

fs::path FilterMountPoint(std::string_view volumeName) {
    const std::string_view guid = GuidOf(volumeName);
    if (guid.empty()) return {};
    return DriverFolder() / "volumes" / std::string(guid);
}

fs::path FilterAttachPoint(std::string_view volumeName) {
    const std::string_view guid = GuidOf(volumeName);
    if (guid.empty()) return {};
    return DriverFolder() / "attaching" / std::string(guid);
}

int LockFilterDriver() {
    const fs::path folder = DriverFolder();
    if (::mkdir(folder.c_str(), 0755) == 0) {
        ::chmod(folder.c_str(), 0755);  // whatever the umask took away
    } else if (errno != EEXIST) {
        return -1;
    }
    const int fd = ::open(DriverLock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        const int error = errno == EACCES ? EAGAIN : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

WinError FilterDriverRunning(bool& running) {
    running = false;
    const int fd = ::open(DriverLock().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : ErrorFromErrno(errno);
    // Asks whether the lock could be taken, without taking it: a driver that starts meanwhile
    // must not find it held.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const int result = ::fcntl(fd, F_OFD_GETLK, &probe);
    const int error = errno;
    ::close(fd);
    if (result != 0) return ErrorFromErrno(error);
    running = probe.l_type != F_UNLCK;
    return ERROR_SUCCESS;
}

namespace {

// One pass over the letters; `driverRuns` tells whether new volumes wait at their attach points.
WinError SyncPass(bool driverRuns) {
    std::vector<VolumeRow> volumes;
    std::vector<NodeRow> nodes;
    if (const WinError e = WithDb(false, [&](sqlite3* db) {
            if (const WinError read = ReadNodes(db, nodes)) return read;
            return ReadVolumes(db, volumes);
        }))
        return e;
    std::map<DWORD, bool> disabled;
    for (const NodeRow& node : nodes) disabled[node.handle] = node.disabled;

    // Letter (lower case) -> link target.
    std::map<std::string, WantedLink> wanted;
    for (const VolumeRow& volume : volumes) {
        if (volume.letter.size() != 1 || disabled[volume.storageNode] ||
            disabled[volume.volumeNode])
            continue;
        const std::string name = {static_cast<char>(volume.letter[0] | 0x20), ':'};
        WantedLink& link = wanted[name];
        // A drive without a medium keeps its letter; the link then leads nowhere.
        link.target =
            fs::path("..") / (volume.backing.empty() ? "media/.no-medium" : volume.backing);
        link.filterMount = FilterMountPoint(volume.name);
        const fs::path attachPoint = FilterAttachPoint(volume.name);
        if (driverRuns && !volume.backing.empty() && !attachPoint.empty())
            link.attachPoint = fs::path("..") / attachPoint.lexically_relative(Root());
    }
    const fs::path dir = DosDevices();
    std::error_code ec;
    WinError result = ERROR_SUCCESS;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsLetterLink(name) || wanted.count(name)) continue;
        std::error_code removeError;
        fs::remove(it->path(), removeError);
        if (removeError) result = ErrorFromErrno(removeError.value());
    }
    for (const auto& [name, link] : wanted) {
        if (Acceptable(dir / name, link)) continue;
        const fs::path& target = link.attachPoint.empty() ? link.target : link.attachPoint;
        if (const WinError e = PointDriveLetter(name[0], target)) result = e;
    }
    return result;
}

}  // namespace

WinError SyncDriveLinks() {
    for (;;) {
        bool driverRuns = false;
        if (const WinError e = FilterDriverRunning(driverRuns)) return e;
        const WinError result = SyncPass(driverRuns);
        if (!driverRuns) return result;
        // A driver that stopped meanwhile made its last pass over the letters on its way out,
        // maybe before this one linked a letter to its attach point: the pass is made again.
        bool stillRuns = false;
        if (const WinError e = FilterDriverRunning(stillRuns)) return e;
        if (stillRuns) return result;
    }
}

}  // namespace plat::model
