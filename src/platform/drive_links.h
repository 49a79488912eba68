// The drive letters of dosdevices/, kept derivable from the volume table: after every change
// of the table the links are brought in line with it, so a crash between a transaction and the
// links is repaired by the next change.
#pragma once

#include "platform/win_types.h"

namespace plat::model {

// Removes letter links no volume holds and links every lettered volume to its backing folder.
// A link that already points at the volume's backing folder or into kavflt/ (where the filter
// driver mounts the volume it filters) is left alone.
WinError SyncDriveLinks();

}  // namespace plat::model
