// The drive letters of dosdevices/, kept derivable from the volume table: after every change
// of the table the links are brought in line with it, so a crash between a transaction and the
// links is repaired by the next change.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/win_types.h"

namespace plat::model {

// Where the filter driver mounts a volume it filters: kavflt/volumes/<GUID> in the model, the
// GUID taken from the volume name "\\?\Volume{GUID}\". Empty for a name without a GUID.
std::filesystem::path FilterMountPoint(std::string_view volumeName);

// Where the letter of a volume leads while the running filter driver has not decided on it yet:
// kavflt/attaching/<GUID>, which never exists, so that nothing on the volume can be opened
// through its letter before the driver filters it (or leaves it to itself). Empty for a name
// without a GUID.
std::filesystem::path FilterAttachPoint(std::string_view volumeName);

// The filter driver holds kavflt/driver.lock (an open file description lock, which goes with
// its process) while it runs: one driver per workstation, and the letter sync knows that new
// volumes must wait for it. A descriptor that holds the lock until it is closed, or -1 with
// errno set (EAGAIN: another driver holds it).
int LockFilterDriver();
// Whether a filter driver holds the lock: ERROR_SUCCESS with `running` set, or the error that
// kept it from being known.
WinError FilterDriverRunning(bool& running);

// Points a drive letter (dosdevices/<letter>:) at `target` (relative to dosdevices/) by renaming
// a new link over the old one, so that a program opening a path on the drive never finds the
// letter missing.
WinError PointDriveLetter(char letter, const std::filesystem::path& target);

// Where a drive letter's link leads, absolute and normalised; empty when there is no link.
std::filesystem::path DriveLetterTarget(char letter);

// Removes letter links no volume holds and links every lettered volume to its backing folder.
// A link that already points at the volume's backing folder or at the volume's own filter mount
// point is left alone; a link to another volume's mount (a letter reused) is replaced. While a
// filter driver runs, a volume with a medium that has no such link yet is linked to its attach
// point instead, and the driver links it on once it has decided on the volume.
WinError SyncDriveLinks();

}  // namespace plat::model
