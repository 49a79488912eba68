// Folders the driver makes for itself in the model (kavflt/, its mount points) get their mode
// from the driver, never from the umask it was started with.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace kavflt {

inline constexpr mode_t kOwnFolderMode = 0755;

// Makes `folder` (its parent must exist) unless it is there; false with errno set.
inline bool MakeOwnFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), kOwnFolderMode) != 0) return errno == EEXIST;
    return ::chmod(folder.c_str(), kOwnFolderMode) == 0;
}

}  // namespace kavflt
