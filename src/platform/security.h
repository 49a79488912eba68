// Access-control lists of model objects (services, files, volumes) and the caller's token.
// Trustees are Windows well-known SIDs, named by their WELL_KNOWN_SID_TYPE number.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win_types.h"

namespace plat::security {

enum WellKnownSid : DWORD {
    WinWorldSid = 1,
    WinInteractiveSid = 11,
    WinAuthenticatedUserSid = 17,
    WinLocalSystemSid = 22,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
};

inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
// DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER together.
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;

enum class AceType : DWORD { Allow = 0, Deny = 1 };

struct Ace {
    AceType type = AceType::Allow;
    DWORD mask = 0;
    DWORD sid = 0;  // WellKnownSid
    bool operator==(const Ace&) const = default;
};

using Acl = std::vector<Ace>;

// Serialised form kept in the model (little-endian count, then type, mask, sid per entry).
std::vector<std::uint8_t> SerializeAcl(const Acl& acl);
bool DeserializeAcl(const std::vector<std::uint8_t>& data, Acl& acl);

// The groups of the calling process's token. Processes started as services run as the local
// system (whose token holds the administrators group, as on Windows); all others as an
// elevated interactive administrator.
std::vector<DWORD> CurrentTokenSids();

// Whether a host account is one of the workstation's administrators: root, and the account that
// owns the model (who made the workstation). Every other account is a standard user.
bool IsAdministratorAccount(std::uint32_t userId);

// The standard access check: a deny entry for any requested bit refuses; otherwise every
// requested bit must be granted by allow entries of the token's SIDs.
bool AccessGranted(const Acl& acl, const std::vector<DWORD>& tokenSids, DWORD desired);

}  // namespace plat::security
