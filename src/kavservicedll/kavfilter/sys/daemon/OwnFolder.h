// Folders the driver makes for itself in the model (kavflt/, its mount points) get their mode
// from the driver, never from the umask it was started with.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/unix_socket.h"

namespace kavflt {

inline constexpr mode_t kOwnFolderMode = 0755;

// Makes `folder` (its parent must exist) unless it is there, and gives it its mode when it is
// the driver's; false with errno set. A folder others may write would let them replace the
// control socket with their own.
inline bool MakeOwnFolder(const std::filesystem::path& folder) {
    return plat::unixsock::MakeSocketFolder(folder, kOwnFolderMode);
}

}  // namespace kavflt
