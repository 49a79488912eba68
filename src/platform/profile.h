// Initialisation files (GetPrivateProfileString / WritePrivateProfileString) on the model's
// drives: "[section]" lines and "key=value" lines, sections and keys compared without regard to
// case, values trimmed of blanks.
//
// These files often sit on removable drives, whose content anybody may have prepared: below
// the drive's root no symbolic link is followed and no ".." is taken, so a file or folder
// planted as a link cannot send a write anywhere else.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace plat::profile {

// The key's value cut to `capacity` - 1 characters, or `defaultValue` when the file, the
// section or the key is missing.
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, size_t capacity,
                                    std::u16string_view path);

// Sets the key's value, adding the key at the end of its section and the section at the end of
// the file when missing. A missing file is created (mode 0644) and so are its missing folders
// (mode 0755), the caller's decision. ERROR_INVALID_NAME for a path that leaves its drive or
// passes through a link, ERROR_INVALID_PARAMETER for texts holding a line break.
WinError WritePrivateProfileString(std::string_view section, std::string_view key,
                                   std::string_view value, std::u16string_view path,
                                   bool createFolders = false);

}  // namespace plat::profile
