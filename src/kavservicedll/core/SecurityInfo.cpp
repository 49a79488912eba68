/*
 * Grants or removes a set of access bits for chosen trustees in an object's DACL.
 * UpdateFilePermissions opens a file or directory with the rights needed to read and write its
 * DACL. UpdatePermissions reads the explicit entries, lets Apply edit each one that qualifies, and
 * rebuilds and writes the ACL back only when at least one entry changed. Failures are logged to
 * the given logger, or to the process's logger when none was given, and are returned as Windows
 * error codes.
 */
#include "kavservicedll/core/SecurityInfo.h"

#include <algorithm>

#include "kavservicedll/core/Logger.h"
#include "platform/fs.h"

using namespace plat;
using namespace plat::security;

namespace {

// With kListed, trustees in the list qualify; with any other match value, trustees not in it
// qualify. An empty list therefore selects none or all.
bool Qualifies(const PermissionsChanger& changer, DWORD sid) {
    const bool listed =
        std::find(changer.trustees.begin(), changer.trustees.end(), sid) != changer.trustees.end();
    return changer.match == PermissionsChanger::kListed ? listed : !listed;
}

}  // namespace

SecurityInfo::SecurityInfo() = default;

SecurityInfo::SecurityInfo(Logger& logger) : logger_(&logger) {}

Logger& SecurityInfo::log() const {
    return logger_ ? *logger_ : Logger::Instance();
}

// Only grant and set entries are edited; deny and other modes are left as they are. Entries
// already in the target state are skipped. Example with accessBits 0x3: an entry holding 0x1 under
// grant becomes 0x3 with GRANT_ACCESS; under removal it becomes 0x0 with SET_ACCESS.
bool SecurityInfo::Apply(const PermissionsChanger& changer, EXPLICIT_ACCESS& entry) {
    if (entry.grfAccessMode != GRANT_ACCESS && entry.grfAccessMode != SET_ACCESS) return false;
    // A trustee that is not a SID is logged and skipped, while the other entries are still
    // processed.
    if (entry.Trustee.TrusteeForm != TRUSTEE_IS_SID) {
        KLOG_TO(log(), LogLevel::Error, "Trustee form is not SID but %d",
                static_cast<int>(entry.Trustee.TrusteeForm));
        return false;
    }
    const DWORD held = entry.grfAccessPermissions & changer.accessBits;
    const bool grant = changer.mode == PermissionsChanger::kGrant;
    if (grant ? held == changer.accessBits : held == 0) return false;
    if (!Qualifies(changer, entry.Trustee.sid)) return false;
    if (grant) {
        entry.grfAccessMode = GRANT_ACCESS;
        entry.grfAccessPermissions |= changer.accessBits;
    } else {
        entry.grfAccessMode = SET_ACCESS;
        entry.grfAccessPermissions &= ~changer.accessBits;
    }
    return true;
}

DWORD SecurityInfo::UpdatePermissions(SecuredObject object, SE_OBJECT_TYPE type,
                                      const PermissionsChanger& changer) {
    Acl dacl;
    if (const WinError e = GetSecurityInfo(object, type, DACL_SECURITY_INFORMATION, dacl)) {
        KLOG_TO(log(), LogLevel::Error, "Error: %d, Failed to get DACL security info",
                static_cast<int>(e));
        return e;
    }
    std::vector<EXPLICIT_ACCESS> entries;
    if (const WinError e = GetExplicitEntriesFromAcl(dacl, entries)) {
        KLOG_TO(log(), LogLevel::Error, "Error: %d Failed to get entries from ACL",
                static_cast<int>(e));
        return e;
    }
    int changed = 0;
    for (EXPLICIT_ACCESS& entry : entries) changed += Apply(changer, entry) ? 1 : 0;
    // When nothing changed, success is returned without writing anything to the object.
    if (changed == 0) return ERROR_SUCCESS;

    KLOG_TO(log(), LogLevel::Debug, "Setting permissions, %d ACL items will be affected", changed);
    Acl updated;
    // The edited entries are merged into the original DACL to build the new one; dacl itself is
    // not modified.
    if (const WinError e = SetEntriesInAcl(entries, dacl, updated)) {
        KLOG_TO(log(), LogLevel::Error, "Error: %d, in SetEntriesInAcl", static_cast<int>(e));
        return e;
    }
    if (const WinError e = SetSecurityInfo(object, type, DACL_SECURITY_INFORMATION, updated)) {
        KLOG_TO(log(), LogLevel::Error, "Error: %d, in SetSecurityInfo", static_cast<int>(e));
        return e;
    }
    return ERROR_SUCCESS;
}

DWORD SecurityInfo::UpdateFilePermissions(std::u16string_view path,
                                          const PermissionsChanger& changer) {
    fs::File file;
    // Backup semantics let a directory be opened as well as a file. READ_CONTROL and WRITE_DAC are
    // what the get and set of the DACL need. OPEN_EXISTING makes a missing path fail here with its
    // error.
    if (const WinError e = file.Open(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER | SYNCHRONIZE, 0,
                                     fs::OPEN_EXISTING, fs::FILE_FLAG_BACKUP_SEMANTICS)) {
        KLOG_TO(log(), LogLevel::Error, "Error: %d, failed to open file: %ws", static_cast<int>(e),
                path);
        return e;
    }
    KLOG_TO(log(), LogLevel::Debug, "Opened file: %ws", path);
    return UpdatePermissions(&file, SE_FILE_OBJECT, changer);
}
