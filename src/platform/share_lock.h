// Windows share modes among all processes that use the layer, with no server: the share state
// of a file lives in open file description locks (F_OFD_SETLK, Linux 3.15 and later) on bytes
// of the file itself, far beyond any data it can hold. Such a lock belongs to one open file
// description, that is to one handle, and vanishes when the handle is closed or its process
// ends, so a crashed holder frees its file.
//
// Byte layout, at kShareLockBase + offset:
//   +0 holds read data     +1 holds write data     +2 holds delete
//   +3 denies read         +4 denies write         +5 denies delete
// A handle takes a shared lock on the byte of every right it holds and of every sharing it
// refuses. A lock of another handle on a byte is found with F_OFD_GETLK and a write-lock probe
// (the caller's own locks never conflict with it). Checking and taking are made one step by the
// file's gate, an exclusive flock(2) on the checking descriptor, held for microseconds: flock
// needs no write access, so read-only handles and folders can take it too, and it is apart
// from the byte locks.
//
// Programs that bypass the layer (cp, rm, mv) see none of this: the locks are advisory. A
// program that holds a POSIX lock over the whole file looks like a handle that shares nothing.
#pragma once

#include <sys/types.h>

#include "platform/win_types.h"

namespace plat::fs::share {

inline constexpr off_t kShareLockBase = off_t{1} << 62;

enum Right { kRead = 0, kWrite = 1, kDelete = 2 };
inline constexpr int kRightCount = 3;

// What a handle holds and which sharing it refuses, from its granted rights (generic rights
// already mapped) and its share mode. A handle without read, write or delete access (only
// attributes or security, say) neither holds nor refuses anything, as on Windows.
struct Claim {
    bool holds[kRightCount] = {};
    bool denies[kRightCount] = {};

    bool Participates() const;
};
Claim ClaimOf(DWORD access, DWORD shareMode);

// The gate of one file, entered through a descriptor of it. Waits a bounded time for another
// handle's check to end, then fails with ERROR_SHARING_VIOLATION.
class Gate {
public:
    Gate() = default;
    ~Gate() { Leave(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    WinError Enter(int fd);
    void Leave();

private:
    int fd_ = -1;
};

// Whether a handle other than `fd`'s holds `claim`'s opposite: a right it refuses to share or
// a refusal of a right it holds. Call with the gate entered.
WinError FindConflict(int fd, const Claim& claim, bool& conflict);
// Whether another handle refuses to share `right`.
WinError IsDenied(int fd, Right right, bool& denied);
// Takes `claim`'s locks on `fd` for as long as `fd` stays open. Call with the gate entered.
WinError Take(int fd, const Claim& claim);

}  // namespace plat::fs::share
