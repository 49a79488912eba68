/*
 * Stores and checks access-control lists for model objects. An ACL is serialised as a count
 * followed by three little-endian words per entry. It is checked against the SID list that
 * CurrentTokenSids picks from the process environment. Administrator status of a host account
 * depends on its user id and on who owns the model root.
 */
#include "platform/security.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "platform/model/model.h"

namespace plat::security {

namespace {

void PutU32(std::vector<std::uint8_t>& out, DWORD value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

DWORD GetU32(const std::uint8_t* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

}  // namespace

std::vector<std::uint8_t> SerializeAcl(const Acl& acl) {
    std::vector<std::uint8_t> out;
    PutU32(out, static_cast<DWORD>(acl.size()));
    for (const Ace& ace : acl) {
        PutU32(out, static_cast<DWORD>(ace.type));
        PutU32(out, ace.mask);
        PutU32(out, ace.sid);
    }
    return out;
}

bool DeserializeAcl(const std::vector<std::uint8_t>& data, Acl& acl) {
    acl.clear();
    if (data.size() < 4) return false;
    const DWORD count = GetU32(data.data());
    // The size must equal the header plus twelve bytes per entry: two entries need 4 + 24 = 28
    // bytes. A count that disagrees with the length is rejected.
    if (data.size() != 4 + static_cast<size_t>(count) * 12) return false;
    for (DWORD i = 0; i < count; ++i) {
        const std::uint8_t* p = data.data() + 4 + i * 12;
        const DWORD type = GetU32(p);
        // Only Allow (0) and Deny (1) are accepted. On failure the list may already hold the
        // entries decoded so far.
        if (type > static_cast<DWORD>(AceType::Deny)) return false;
        acl.push_back({static_cast<AceType>(type), GetU32(p + 4), GetU32(p + 8)});
    }
    return true;
}

// A process counts as a service when the service-name variable is set and not empty; that makes
// its token the local system's.
std::vector<DWORD> CurrentTokenSids() {
    const char* service = std::getenv("WARDLINE_SERVICE_NAME");
    if (service && *service)
        return {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinWorldSid,
                WinAuthenticatedUserSid};
    return {WinBuiltinAdministratorsSid, WinInteractiveSid, WinBuiltinUsersSid, WinWorldSid,
            WinAuthenticatedUserSid};
}

// Walks the entries in order and stops at the first decision. With [Allow World READ, Deny Users
// WRITE] and a token holding both SIDs, asking READ|WRITE grants READ and is then refused at the
// deny. Asking READ alone returns true at the first entry.
bool AccessGranted(const Acl& acl, const std::vector<DWORD>& tokenSids, DWORD desired) {
    DWORD granted = 0;
    for (const Ace& ace : acl) {
        bool held = false;
        for (DWORD sid : tokenSids) held = held || sid == ace.sid;
        if (!held) continue;
        // A deny matters only for requested bits not yet granted, so a deny placed after an allow
        // of the same bits has no effect.
        if (ace.type == AceType::Deny && (ace.mask & desired & ~granted)) return false;
        if (ace.type == AceType::Allow) granted |= ace.mask;
        if ((granted & desired) == desired) return true;
    }
    return (granted & desired) == desired;
}

// Root is always an administrator. Any other id counts only if it owns the model root, and an
// unreadable root gives false.
bool IsAdministratorAccount(std::uint32_t userId) {
    if (userId == 0) return true;
    struct stat owner {};
    return ::stat(model::Root().c_str(), &owner) == 0 && owner.st_uid == userId;
}

}  // namespace plat::security
