/*
 * Converts between an access-control list and explicit-access entries. GetExplicitEntriesFromAcl
 * lists each entry in order; SetEntriesInAcl checks every entry first, rebuilds the old list
 * without the allow entries that are set or revoked, then merges grants and denies in through
 * MergeAllow and MergeDeny.
 */
#include "platform/acl.h"

#include <algorithm>
#include <set>

namespace plat::security {

namespace {

bool IsAllowOf(const Ace& ace, DWORD sid) {
    return ace.type == AceType::Allow && ace.sid == sid;
}

// Bits are ORed into the trustee's first allow entry, or a new one is appended at the end, so
// repeated grants collapse into one entry.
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
    // A new deny entry goes before the first allow entry, or at the end when there is none.
    const auto firstAllow = std::find_if(acl.begin(), acl.end(),
                                         [](const Ace& ace) { return ace.type == AceType::Allow; });
    acl.insert(firstAllow, {AceType::Deny, mask, sid});
}

}  // namespace

WinError GetExplicitEntriesFromAcl(const Acl& acl, std::vector<EXPLICIT_ACCESS>& entries) {
    entries.clear();
    for (const Ace& ace : acl) {
        // Inheritance and the trustee name stay at their defaults.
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
    std::set<DWORD> set, revoked;
    for (const EXPLICIT_ACCESS& entry : entries) {
        // Every entry is checked before anything changes, so a failure returns with `newAcl`
        // untouched.
        if (entry.Trustee.TrusteeForm != TRUSTEE_IS_SID) return ERROR_INVALID_PARAMETER;
        if (entry.grfAccessMode < GRANT_ACCESS || entry.grfAccessMode > REVOKE_ACCESS)
            return ERROR_INVALID_PARAMETER;
        if (entry.grfAccessMode == SET_ACCESS) set.insert(entry.Trustee.sid);
        if (entry.grfAccessMode == REVOKE_ACCESS) revoked.insert(entry.Trustee.sid);
    }
    // A trustee that is set keeps its place in the list, at its first allow entry.
    Acl acl;
    std::set<DWORD> placed;
    for (const Ace& ace : oldAcl) {
        const bool isSet = set.count(ace.sid) > 0;
        // Deny entries and allow entries of untouched trustees are copied; a set trustee's first
        // allow entry becomes a zero-mask placeholder and its later ones are dropped, as are all
        // allow entries of a revoked trustee. Old [Allow A 1, Allow B 2, Allow A 4] with SET A 8
        // becomes [Allow A 0, Allow B 2], then [Allow A 8, Allow B 2].
        if (ace.type != AceType::Allow || (!isSet && revoked.count(ace.sid) == 0)) {
            acl.push_back(ace);
        } else if (isSet && placed.insert(ace.sid).second) {
            acl.push_back({AceType::Allow, 0, ace.sid});
        }
    }
    // Merging runs only after the rebuild, so SET and GRANT bits of one trustee add up in any
    // order; REVOKE entries do nothing here.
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
