// Editing the DACL of a service, file, folder or volume: rights given to or taken from the
// entries of chosen trustees.
#pragma once

#include <string_view>
#include <vector>

#include "platform/acl.h"
#include "platform/object_security.h"
#include "platform/win_types.h"

class Logger;

// What to change in an access-control list.
struct PermissionsChanger {
    enum Mode : plat::DWORD { kGrant = 0, kRevoke = 1 };
    enum Match : plat::DWORD { kListed = 0, kUnlisted = 1 };

    plat::DWORD accessBits = 0;
    plat::DWORD mode = kGrant;
    std::vector<plat::DWORD> trustees;  // WellKnownSid numbers
    plat::DWORD match = kListed;
};

class SecurityInfo {
public:
    // Logs to `logger`, by default the process's log.
    SecurityInfo();
    explicit SecurityInfo(Logger& logger);

    // Applies `changer` to the object's explicit entries and writes the DACL back when an
    // entry changed; a Windows error, 0 on success.
    plat::DWORD UpdatePermissions(plat::security::SecuredObject object,
                                  plat::security::SE_OBJECT_TYPE type,
                                  const PermissionsChanger& changer);
    // UpdatePermissions on a file, folder or volume ("E:\" or "\\.\E:") opened by its path.
    plat::DWORD UpdateFilePermissions(std::u16string_view path, const PermissionsChanger& changer);

    // Changes one explicit-access entry as `changer` says; whether it changed it. Only grant
    // and set entries whose trustee is given by SID are touched.
    bool Apply(const PermissionsChanger& changer, plat::security::EXPLICIT_ACCESS& entry);

private:
    Logger& log() const;

    Logger* logger_ = nullptr;  // null: the process's log
};
