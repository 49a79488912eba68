/*
 * Maps each Folder to a fixed path on drive C, with the per-user folders under the system profile,
 * then either creates that folder or checks that it exists.
 */
#include "platform/folders.h"

#include "platform/fs.h"

namespace plat::folders {

WinError GetFolderPath(Folder folder, bool create, std::u16string& path) {
    static constexpr char16_t kProfile[] = u"C:\\Windows\\System32\\config\\systemprofile";
    switch (folder) {
        case Folder::AppData:
            path = std::u16string(kProfile) + u"\\AppData\\Roaming";
            break;
        case Folder::LocalAppData:
            path = std::u16string(kProfile) + u"\\AppData\\Local";
            break;
        case Folder::Windows:
            path = u"C:\\Windows";
            break;
        case Folder::System:
            path = u"C:\\Windows\\System32";
            break;
        case Folder::ProgramFiles:
            path = u"C:\\Program Files";
            break;
        default:
            // An unknown value leaves the path empty.
            path.clear();
            return ERROR_INVALID_PARAMETER;
    }
    // CreateDirectories also checks the volume's DACL for FILE_ADD_SUBDIRECTORY.
    if (create) return fs::CreateDirectories(path);
    // Without `create`, a missing folder still fills `path` but returns ERROR_FILE_NOT_FOUND.
    return fs::DirectoryExists(path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace plat::folders
