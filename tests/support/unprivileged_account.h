// The installed product on a workstation made under umask 000, tried as the unprivileged
// account `nobody`: what must keep that account out is the modes the product gives by design,
// never the umask of whoever started it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/command.h"
#include "support/installed_product.h"

class UnprivilegedAccountTest : public InstalledProduct {
protected:
    // Before the fixture makes its workstation, so that machine init and install run under it.
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // Skips unless run as root (only root can act as another account).
    void SetUp() override;

    // Runs `attempt` as the account in a forked child and returns its exit status: what the
    // attempt returned, or -1 when the child could not become the account.
    template <typename Attempt>
    int AsNobody(Attempt attempt) const {
        const pid_t child = ForkAsAccount();
        if (child == 0) _exit(attempt());
        return WaitForAccountChild(child);
    }

    CommandResult WardlineAsNobody(const std::vector<std::string>& args) const;

    uid_t uid_ = 0;
    gid_t gid_ = 0;

private:
    // In the child: the account, or exit 250 when it cannot become it.
    pid_t ForkAsAccount() const;
    static int WaitForAccountChild(pid_t child);

    static inline mode_t previousUmask_ = 022;
};
