/*
 * Creates host folders with an exact mode. MakeFolders recurses up to the first existing ancestor,
 * then creates each missing level on the way back down through MakeFolder, which runs chmod after
 * mkdir so the umask does not decide the final mode.
 */
#include "platform/host_folders.h"

#include <sys/stat.h>

#include <cerrno>

namespace plat::hostfs {

std::error_code MakeFolder(const std::filesystem::path& folder, mode_t mode, bool& made) {
    made = false;
    if (::mkdir(folder.c_str(), mode) != 0) {
        const int err = errno;
        struct stat st {};
        // An existing path counts as success only when it is a folder; another process that
        // created it first ends here too, with made left false.
        if (err == EEXIST && ::stat(folder.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode) ? std::error_code()
                                       : std::error_code(ENOTDIR, std::generic_category());
        return {err, std::generic_category()};
    }
    made = true;
    // mkdir's mode passed through the umask: set it as asked.
    if (::chmod(folder.c_str(), mode) != 0) return {errno, std::generic_category()};
    return {};
}

std::error_code MakeFolders(const std::filesystem::path& folder, mode_t mode) {
    if (folder.empty()) return {};
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? std::error_code()
                                   : std::error_code(ENOTDIR, std::generic_category());
    const std::filesystem::path parent = folder.parent_path();
    // parent_path of a root gives itself or an empty path, and either ends the recursion.
    if (!parent.empty() && parent != folder)
        if (const std::error_code ec = MakeFolders(parent, mode)) return ec;
    bool made = false;
    return MakeFolder(folder, mode, made);
}

}  // namespace plat::hostfs
