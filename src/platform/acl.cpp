#include "platform/acl.h"

#include <algorithm>
#include <set>

namespace plat::security {

namespace {

bool IsAllowOf(const Ace& ace, DWORD sid) { return ace.type == AceType::Allow && ace.sid == sid; }

void MergeAllow(Acl& acl, DWORD sid, DWORD mask) {
    const auto found =
        std::find_if(acl.begin(), acl.end(), [&](const Ace& ace) { return IsAllowOf(ace, sid); });
    if (found != acl.end()) {
        found->mask |= mask;
    } else {
        acl.push_back({AceType::Allow, mask, sid});
    }
}

void MergeDeny(Acl& acl, DWORD sid, DWORD mask) {
    const auto found = std::find_if(acl.begin(), acl.end(), [&](const Ace& ace) {
        return ace.type == AceType::Deny && ace.sid == sid;
    });
    if (found != acl.end()) {
        found->mask |= mask;
        return;
    }
    const auto firstAllow = std::find_if(
        acl.begin(), acl.end(), [](const Ace& ace) { return ace.type == AceType::Allow; });
    acl.insert(firstAllow, {AceType::Deny, mask, sid});
}

}  // namespace

WinError GetExplicitEntriesFromAcl(const Acl& acl, std::vector<EXPLICIT_ACCESS>& entries) {
    entries.clear();
    for (const Ace& ace : acl) {
        EXPLICIT_ACCESS entry;
        entry.grfAccessPermissions = ace.mask;
        entry.grfAccessMode = ace.type == AceType::Deny ? DENY_ACCESS : GRANT_ACCESS;
        entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entry.Trustee.sid = ace.sid;
        entries.push_back(entry);
    }
    return ERROR_SUCCESS;
}

WinError SetEntriesInAcl(const std::vector<EXPLICIT_ACCESS>& entries, const Acl& oldAcl,
                         Acl& newAcl) {
    std::set<DWORD> replaced;
    for (const EXPLICIT_ACCESS& entry : entries) {
        if (entry.Trustee.TrusteeForm != TRUSTEE_IS_SID) return ERROR_INVALID_PARAMETER;
        if (entry.grfAccessMode < GRANT_ACCESS || entry.grfAccessMode > REVOKE_ACCESS)
            return ERROR_INVALID_PARAMETER;
        if (entry.grfAccessMode == SET_ACCESS || entry.grfAccessMode == REVOKE_ACCESS)
            replaced.insert(entry.Trustee.sid);
    }
    Acl acl = oldAcl;
    std::erase_if(acl, [&](const Ace& ace) {
        return ace.type == AceType::Allow && replaced.count(ace.sid) > 0;
    });
    for (const EXPLICIT_ACCESS& entry : entries) {
        switch (entry.grfAccessMode) {
            case GRANT_ACCESS:
            case SET_ACCESS:
                MergeAllow(acl, entry.Trustee.sid, entry.grfAccessPermissions);
                break;
            case DENY_ACCESS:
                MergeDeny(acl, entry.Trustee.sid, entry.grfAccessPermissions);
                break;
            default:
                break;
        }
    }
    newAcl = std::move(acl);
    return ERROR_SUCCESS;
}

}  // namespace plat::security
