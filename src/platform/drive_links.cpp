/*
 * Brings the letter links in DosDevices() in line with the volume and node tables. Both tables are
 * read in one WithDb call, each enabled lettered volume gets a wanted target, letter links not
 * wanted are deleted, and each wanted link that is not acceptable is re-created through a
 * temporary symlink and a rename. A failing link does not stop the pass; the last error is
 * returned.
 */
#include "platform/drive_links.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "platform/devtree_store.h"
#include "platform/model.h"

namespace plat::model {

namespace fs = std::filesystem;

namespace {

// Only names such as "c:" count, with a lower-case letter from 'a' through 'y'; every other entry
// of the folder is left alone.
bool IsLetterLink(const std::string& name) {
    return name.size() == 2 && name[0] >= 'a' && name[0] <= 'y' && name[1] == ':';
}

// A link that cannot be read is not acceptable and gets replaced. The trailing slash keeps a
// sibling folder whose name merely starts with "kavflt" from matching.
bool Acceptable(const fs::path& link, const fs::path& wanted) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return false;
    if (target == wanted) return true;
    const fs::path resolved = (link.parent_path() / target).lexically_normal();
    const std::string kavflt = (Root() / "kavflt").lexically_normal().string() + "/";
    return resolved.string().rfind(kavflt, 0) == 0;
}

}  // namespace

WinError SyncDriveLinks() {
    std::vector<VolumeRow> volumes;
    std::vector<NodeRow> nodes;
    // A read error returns before any link is touched.
    if (const WinError e = WithDb(false, [&](sqlite3* db) {
            if (const WinError read = ReadNodes(db, nodes)) return read;
            return ReadVolumes(db, volumes);
        }))
        return e;
    std::map<DWORD, bool> disabled;
    for (const NodeRow& node : nodes) disabled[node.handle] = node.disabled;

    // Letter (lower case) -> link target relative to dosdevices/.
    std::map<std::string, fs::path> wanted;
    for (const VolumeRow& volume : volumes) {
        // operator[] yields false for a handle absent from the node table, so such a volume counts
        // as enabled.
        if (volume.letter.size() != 1 || disabled[volume.storageNode] ||
            disabled[volume.volumeNode])
            continue;
        // ORing 0x20 lower-cases an ASCII letter: 'C' gives "c:".
        const std::string name = {static_cast<char>(volume.letter[0] | 0x20), ':'};
        // A drive without a medium keeps its letter; the link then leads nowhere.
        wanted[name] =
            fs::path("..") / (volume.backing.empty() ? "media/.no-medium" : volume.backing);
    }
    const fs::path dir = DosDevices();
    std::error_code ec;
    WinError result = ERROR_SUCCESS;
    // A folder that cannot be listed skips the removals without an error.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsLetterLink(name) || wanted.count(name)) continue;
        std::error_code removeError;
        fs::remove(it->path(), removeError);
        if (removeError) result = ErrorFromErrno(removeError.value());
    }
    for (const auto& [name, target] : wanted) {
        const fs::path link = dir / name;
        if (Acceptable(link, target)) continue;
        // Replaced by a rename, so that a reader never finds the letter missing.
        const fs::path temporary = dir / (name + ".new-" + std::to_string(::getpid()));
        std::error_code linkError;
        fs::remove(temporary, linkError);
        fs::create_directory_symlink(target, temporary, linkError);
        // The rename replaces any existing link in one step.
        if (!linkError) fs::rename(temporary, link, linkError);
        if (linkError) {
            // A failed step leaves no temporary link behind.
            fs::remove(temporary, ec);
            result = ErrorFromErrno(linkError.value());
        }
    }
    return result;
}

}  // namespace plat::model
