#pragma once

// Folders on the host made with the mode their readers need, never with what the umask of
// whoever made them leaves: a folder others may write lets them rename its files away and
// plant their own.

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace plat::hostfs {

// Administrator's folders that everyone may read and enter, and folders only their owner may.
inline constexpr mode_t kSharedFolderMode = 0755;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Makes `folder` and each missing parent with `mode`; folders that exist keep theirs, since
// they belong to whoever made them. An existing non-folder in the way is ENOTDIR.
std::error_code MakeFolders(const std::filesystem::path& folder, mode_t mode);

// Makes `folder` alone with `mode`; `made` tells whether it was new (EEXIST is no error).
std::error_code MakeFolder(const std::filesystem::path& folder, mode_t mode, bool& made);

}  // namespace plat::hostfs
