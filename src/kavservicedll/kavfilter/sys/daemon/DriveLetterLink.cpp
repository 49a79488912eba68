/*
 * Repoints and reads the model's drive letter links. PointDriveLetter writes a fresh link under a
 * temporary name and renames it over the old one, so the letter always resolves to either its old
 * or its new target. DriveLetterTarget turns the link's relative target into an absolute path that
 * callers can compare.
 */
#include "kavservicedll/kavfilter/sys/daemon/DriveLetterLink.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/model.h"

namespace kavflt {

namespace fs = std::filesystem;

namespace {

fs::path LinkOf(char letter) {
    return plat::model::DosDevices() / std::string{letter, ':'};
}

}  // namespace

bool PointDriveLetter(char letter, const fs::path& target) {
    const fs::path link = LinkOf(letter);
    std::error_code ec;
    // An unchanged target writes nothing, so callers may repoint a letter on every pass at no
    // cost.
    if (fs::read_symlink(link, ec) == target && !ec) return true;
    // The temporary name is the driver's own (pid), so two writers never share one.
    const fs::path temporary =
        link.parent_path() / (link.filename().string() + ".kavflt-" + std::to_string(::getpid()));
    // Clears a leftover from an earlier failed attempt by this same pid; otherwise the symlink
    // creation would fail on an existing name.
    fs::remove(temporary, ec);
    fs::create_directory_symlink(target, temporary, ec);
    if (!ec) fs::rename(temporary, link, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

fs::path DriveLetterTarget(char letter) {
    const fs::path link = LinkOf(letter);
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return {};
    // A relative target such as "../kavflt/volumes/x" is resolved against dosdevices/, so it comes
    // out as the absolute path of kavflt/volumes/x.
    return (link.parent_path() / target).lexically_normal();
}

}  // namespace kavflt
