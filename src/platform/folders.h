// Shell folders of the workstation. Every process of the model runs under the system account,
// so the per-user folders are those of the system profile.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace plat::folders {

enum class Folder {
    AppData = 0x1a,       // ...\systemprofile\AppData\Roaming
    LocalAppData = 0x1c,  // ...\systemprofile\AppData\Local
    Windows = 0x24,
    System = 0x25,        // C:\Windows\System32
    ProgramFiles = 0x26,  // C:\Program Files
};

// The folder's Windows path without a trailing backslash; with `create`, a missing folder is
// created first.
WinError GetFolderPath(Folder folder, bool create, std::u16string& path);

}  // namespace plat::folders
