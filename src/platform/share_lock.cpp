/*
 * Turns a handle's granted access and share mode into a Claim, then checks and records that claim
 * as one-byte open file description locks at kShareLockBase. The expected order is Gate::Enter on
 * a descriptor, FindConflict, Take when no conflict was found, then Gate::Leave; the gate makes
 * the check and the taking one step against other handles. The byte locks stay for as long as the
 * descriptor stays open, while the gate's flock is held only for that step. IsDenied probes a
 * single refusal.
 */
#include "platform/share_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/fs.h"

namespace plat::fs::share {

namespace {

// Holds bytes sit at offsets 0 to 2 and denies bytes at 3 to 5, one per Right, so the six bytes
// never overlap.
constexpr off_t kHoldsOffset = 0;
constexpr off_t kDeniesOffset = 3;

// Another handle's check lasts microseconds; this bound is only reached when a program outside
// the layer keeps an flock on the file.
constexpr auto kGatePatience = std::chrono::seconds(5);

// For example, HoldsByte(kWrite) is kShareLockBase + 1 and DeniesByte(kWrite) is kShareLockBase +
// 4.
off_t HoldsByte(int right) {
    return kShareLockBase + kHoldsOffset + right;
}
off_t DeniesByte(int right) {
    return kShareLockBase + kDeniesOffset + right;
}

// The probe asks for a write lock, which conflicts with any shared lock as well. So F_OFD_GETLK
// reports a lock of any other open file description on the byte and sets locked, while locks of
// this descriptor's own description are never returned.
WinError IsLockedByOther(int fd, off_t byte, bool& locked) {
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = byte;
    probe.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return ErrorFromErrno(errno);
    locked = probe.l_type != F_UNLCK;
    return ERROR_SUCCESS;
}

}  // namespace

bool Claim::Participates() const {
    for (int right = 0; right < kRightCount; ++right) {
        if (holds[right]) return true;
    }
    return false;
}

Claim ClaimOf(DWORD access, DWORD shareMode) {
    Claim claim;
    claim.holds[kRead] = (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    claim.holds[kWrite] = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    claim.holds[kDelete] = (access & DELETE) != 0;
    // A handle with no read, write or delete access returns with every denies entry false, so its
    // share mode is ignored.
    if (!claim.Participates()) return claim;
    claim.denies[kRead] = !(shareMode & FILE_SHARE_READ);
    claim.denies[kWrite] = !(shareMode & FILE_SHARE_WRITE);
    claim.denies[kDelete] = !(shareMode & FILE_SHARE_DELETE);
    return claim;
}

WinError Gate::Enter(int fd) {
    // A gate entered again first releases its earlier flock, so it never keeps two descriptors
    // locked.
    Leave();
    const auto deadline = std::chrono::steady_clock::now() + kGatePatience;
    auto pause = std::chrono::microseconds(20);
    // The backoff starts at 20 microseconds and doubles (20, 40, 80 ... 1280) up to a 2000
    // microsecond cap, until the kGatePatience deadline turns the wait into
    // ERROR_SHARING_VIOLATION.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // An interrupted flock is retried at once, without sleeping or checking the deadline.
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return ErrorFromErrno(errno);
        if (std::chrono::steady_clock::now() >= deadline) return ERROR_SHARING_VIOLATION;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
    // fd_ is set only after the flock succeeds, so Leave after a failed Enter does nothing.
    fd_ = fd;
    return ERROR_SUCCESS;
}

void Gate::Leave() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);
    fd_ = -1;
}

WinError FindConflict(int fd, const Claim& claim, bool& conflict) {
    conflict = false;
    // For each right, a held right conflicts with another handle's refusal of it, and a refusal
    // conflicts with another handle holding it. For example, if this claim holds write and another
    // handle locked DeniesByte(kWrite), conflict becomes true and the loop stops.
    for (int right = 0; right < kRightCount && !conflict; ++right) {
        if (claim.holds[right]) {
            if (const WinError e = IsLockedByOther(fd, DeniesByte(right), conflict)) return e;
        }
        // The !conflict guard keeps the second probe from overwriting a found conflict with false.
        if (claim.denies[right] && !conflict) {
            if (const WinError e = IsLockedByOther(fd, HoldsByte(right), conflict)) return e;
        }
    }
    return ERROR_SUCCESS;
}

WinError IsDenied(int fd, Right right, bool& denied) {
    return IsLockedByOther(fd, DeniesByte(right), denied);
}

WinError Take(int fd, const Claim& claim) {
    for (int right = 0; right < kRightCount; ++right) {
        for (const auto& [wanted, byte] : {std::pair{claim.holds[right], HoldsByte(right)},
                                           std::pair{claim.denies[right], DeniesByte(right)}}) {
            if (!wanted) continue;
            struct flock lock = {};
            // The locks are shared, so any number of handles can hold or refuse the same right at
            // once; only another handle's write-lock probe sees them.
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = byte;
            lock.l_len = 1;
            if (fcntl(fd, F_OFD_SETLK, &lock) == 0) continue;
            // Only a write lock of a program outside the layer can refuse a shared lock.
            return errno == EAGAIN || errno == EACCES ? ERROR_SHARING_VIOLATION
                                                      : ErrorFromErrno(errno);
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace plat::fs::share
