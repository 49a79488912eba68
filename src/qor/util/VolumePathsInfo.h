// The mount paths of every volume of the workstation, as the volume functions report them.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

namespace qor {

// One entry per volume that has a mount path: the first of its paths, "E:\".
using VolumePathsInfo = std::vector<std::u16string>;

// Fills `paths` (emptied first); the Windows error of the volume walk, 0 on success.
plat::WinError getVolumesPaths(VolumePathsInfo& paths);

}  // namespace qor
