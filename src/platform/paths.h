// Translation between Windows paths ("E:\dir\a.txt") and host paths, through the model's
// dosdevices/ folder. Drive letters compare without regard to case; below a drive's root a
// component is matched exactly first and then without regard to case, as Windows would find it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plat::paths {

// The host path of a drive-letter path (also accepted with the "\\?\" or "\??\" prefixes).
// Empty for UNC paths, relative paths and drive letters the model does not map.
std::optional<std::filesystem::path> ToHost(std::u16string_view windowsPath);

// The Windows path of a host path: under a mapped drive when one holds it, else "Z:" followed
// by the host path with backslashes, as Wine shows the host's root.
std::u16string ToWindows(const std::filesystem::path& hostPath);

// The part of a Windows path after its last backslash (the whole path when it has none).
std::u16string_view FileName(std::u16string_view windowsPath);
// The path up to and including its last backslash (empty when it has none).
std::u16string_view Folder(std::u16string_view windowsPath);

}  // namespace plat::paths
