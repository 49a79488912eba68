#include "platform/model/drive_links.h"

#include <unistd.h>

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
    fs::path target;       // relative to dosdevices/
    fs::path filterMount;  // absolute; where the driver mounts this volume
};

// The letter may lead to the backing folder or to the filter's mount of this same volume; the
// mount of another volume that had the letter before must not be inherited.
bool Acceptable(const fs::path& link, const fs::path& wanted, const fs::path& filterMount) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return false;
    if (target == wanted) return true;
    if (filterMount.empty()) return false;
    return (link.parent_path() / target).lexically_normal() == filterMount.lexically_normal();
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
    const size_t open = volumeName.find('{');
    const size_t close = volumeName.find('}', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos || close == open + 1)
        return {};
    const std::string_view guid = volumeName.substr(open + 1, close - open - 1);
    for (const char c : guid) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return {};
    }
    return Root() / "kavflt" / "volumes" / std::string(guid);
}

WinError SyncDriveLinks() {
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
        // A drive without a medium keeps its letter; the link then leads nowhere.
        wanted[name] = {
            fs::path("..") / (volume.backing.empty() ? "media/.no-medium" : volume.backing),
            FilterMountPoint(volume.name)};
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
    for (const auto& [name, entry] : wanted) {
        if (Acceptable(dir / name, entry.target, entry.filterMount)) continue;
        if (const WinError e = PointDriveLetter(name[0], entry.target)) result = e;
    }
    return result;
}

}  // namespace plat::model
