// Explicit-access entries of an access-control list, as GetExplicitEntriesFromAcl yields them
// and SetEntriesInAcl merges them back.
#pragma once

#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/win_types.h"

namespace plat::security {

enum ACCESS_MODE : DWORD {
    NOT_USED_ACCESS = 0,
    GRANT_ACCESS = 1,
    SET_ACCESS = 2,
    DENY_ACCESS = 3,
    REVOKE_ACCESS = 4,
};

enum TRUSTEE_FORM : DWORD {
    TRUSTEE_IS_SID = 0,
    TRUSTEE_IS_NAME = 1,
    TRUSTEE_BAD_FORM = 2,
    TRUSTEE_IS_OBJECTS_AND_SID = 3,
    TRUSTEE_IS_OBJECTS_AND_NAME = 4,
};

// A trustee given by SID carries a WellKnownSid number; by name, an account name the model
// cannot resolve.
struct TRUSTEE {
    TRUSTEE_FORM TrusteeForm = TRUSTEE_IS_SID;
    DWORD sid = 0;
    std::u16string name;
    bool operator==(const TRUSTEE&) const = default;
};

struct EXPLICIT_ACCESS {
    DWORD grfAccessPermissions = 0;
    ACCESS_MODE grfAccessMode = NOT_USED_ACCESS;
    DWORD grfInheritance = 0;
    TRUSTEE Trustee;
    bool operator==(const EXPLICIT_ACCESS&) const = default;
};

// One entry per access-control entry, in list order: allow entries as GRANT_ACCESS, deny
// entries as DENY_ACCESS, trustees by SID.
WinError GetExplicitEntriesFromAcl(const Acl& acl, std::vector<EXPLICIT_ACCESS>& entries);

// `oldAcl` with `entries` merged in:
// - SET_ACCESS: the trustee's allow entries as they were before the call are replaced (at the
//   place of the first);
// - GRANT_ACCESS and SET_ACCESS: the bits join the trustee's allow entry (one is appended when
//   it has none), so several entries of one trustee in one call add up whatever their order;
// - DENY_ACCESS: the bits join the trustee's deny entry (one is added after the other deny
//   entries, ahead of every allow entry, when it has none);
// - REVOKE_ACCESS: the trustee's allow entries are removed.
// Deny entries are never dropped. A trustee not given by SID or an unknown access mode fails
// with ERROR_INVALID_PARAMETER and leaves `newAcl` alone.
WinError SetEntriesInAcl(const std::vector<EXPLICIT_ACCESS>& entries, const Acl& oldAcl,
                         Acl& newAcl);

}  // namespace plat::security
