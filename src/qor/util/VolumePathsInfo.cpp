/*
 * Collects one mount path per volume: getVolumesPaths walks the volume names, FirstMountPath asks
 * each for its path list, and volumes without a readable path are left out.
 */
#include "qor/util/VolumePathsInfo.h"

#include "kavservicedll/core/Logger.h"
#include "platform/volume.h"

namespace qor {
namespace {

constexpr plat::DWORD kVolumeNameChars = 260;
constexpr plat::DWORD kFirstPathsChars = 261;

// The first mount path of `volumeName`, empty when it has none or cannot be read.
std::u16string FirstMountPath(const std::u16string& volumeName) {
    std::vector<char16_t> buffer(kFirstPathsChars);
    plat::DWORD length = 0;
    plat::WinError error;
    // A buffer that is too small grows to the length the call reports and is tried again;
    // ERROR_MORE_DATA without a larger length ends as an error.
    while ((error = plat::volume::GetVolumePathNamesForVolumeName(
                volumeName, buffer.data(), static_cast<plat::DWORD>(buffer.size()), &length)) ==
               plat::ERROR_MORE_DATA &&
           length > buffer.size())
        buffer.resize(length);
    if (error != plat::ERROR_SUCCESS) return {};
    // The list holds NUL-terminated paths one after another; building from data() stops at the
    // first NUL, keeping only the first path.
    return std::u16string(buffer.data());
}

}  // namespace

plat::WinError getVolumesPaths(VolumePathsInfo& paths) {
    paths.clear();
    char16_t name[kVolumeNameChars];
    plat::WinError error = plat::ERROR_SUCCESS;
    auto find = plat::volume::VolumeFind::First(name, kVolumeNameChars, error);
    if (!find) {
        KLOG_ERROR("FindFirstVolumeW failed with error code %u\n", error);
        return error;
    }
    do {
        std::u16string path = FirstMountPath(name);
        if (!path.empty()) paths.push_back(std::move(path));
    } while ((error = find->Next(name, kVolumeNameChars)) == plat::ERROR_SUCCESS);
    // Running out of volumes is the normal end of the walk.
    if (error == plat::volume::ERROR_NO_MORE_FILES) return plat::ERROR_SUCCESS;
    KLOG_ERROR("FindNextVolumeW failed with error code %u\n", error);
    return error;
}

}  // namespace qor
