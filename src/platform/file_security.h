// The DACLs of files, folders and volumes. The model keeps one per object that has been given
// one, in machine.db; an object without a row has the default DACL (everyone: full access).
// A volume's DACL guards every path on the volume, as the root of its file system would.
#pragma once

#include <string>
#include <string_view>

#include "platform/security.h"
#include "platform/win_types.h"

namespace plat::fs {

// The generic rights of `access` replaced by the file rights they stand for.
DWORD MapGenericFileRights(DWORD access);

security::Acl DefaultFileAcl();

// Whether `windowsPath` is a volume device ("\\.\E:"), which opens as the volume's root.
bool IsVolumeDevicePath(std::u16string_view windowsPath);
// The drive-letter path that opens `windowsPath`: "E:\" for "\\.\E:", else the path itself.
std::u16string OpenablePath(std::u16string_view windowsPath);

// Where the DACL of a path is kept: the path made canonical ("\\?\" prefix dropped, "/" as
// "\", "." and ".." resolved) and case folded, as Windows compares paths. A volume root is
// keyed by the name of the volume that holds its letter, so that its DACL stays with the
// volume when the letter goes to another one. Empty for a path that names no drive.
std::u16string SecurityKey(std::u16string_view windowsPath);

// What a check found about a path's own DACL.
struct PathSecurity {
    std::u16string key;   // SecurityKey of the path
    bool hasOwn = false;  // a DACL is kept for the path itself
};

// Checks `access` (generic rights mapped) for the calling process's token against the DACL of
// the path's volume and the path's own: ERROR_ACCESS_DENIED when either refuses. Paths that
// name no drive of the model are not checked.
WinError CheckFileAccess(std::u16string_view windowsPath, DWORD access, PathSecurity& found);
// Only against the DACL of the path's volume (creating a name on it, say).
WinError CheckVolumeAccess(std::u16string_view windowsPath, DWORD access);

// After a delete: the DACLs kept for `key` and everything below it go.
void ForgetFileSecurity(const std::u16string& key);
// After a rename: the DACLs of `fromKey` and everything below it move to `toKey`; what
// `toKey` had goes.
void MoveFileSecurity(const std::u16string& fromKey, const std::u16string& toKey);

}  // namespace plat::fs
