/*
 * Runs the `InstalledProduct` fixture under umask 0, with the child acting as the `nobody`
 * account. Children from `ForkAsAccount` give up root in the order groups, group, then user,
 * because a process can no longer change its group once it has dropped root.
 */
#include "support/unprivileged_account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace {
constexpr int kCannotBecomeAccount = 250;
}

void UnprivilegedAccountTest::SetUpTestSuite() {
    // Runs before any fixture builds its machine, so files the product creates get only the modes
    // it sets explicitly.
    previousUmask_ = umask(0);
}

void UnprivilegedAccountTest::TearDownTestSuite() {
    umask(previousUmask_);
}

void UnprivilegedAccountTest::SetUp() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    InstalledProduct::SetUp();
    // The temporary folders are the test's own and private; a real workstation's are not, so
    // that only the modes inside the model keep the account out.
    for (std::filesystem::path folder = machine_.root().parent_path(); folder != folder.root_path();
         folder = folder.parent_path()) {
        // Adds read and search for others to every ancestor of the temporary folder below the
        // root, keeping the other mode bits: 0700 becomes 0705.
        struct stat st {};
        if (stat(folder.c_str(), &st) == 0 && (st.st_mode & 0005) != 0005)
            chmod(folder.c_str(), (st.st_mode & 07777) | 0005);
    }
}

pid_t UnprivilegedAccountTest::ForkAsAccount() const {
    const pid_t child = fork();
    if (child == 0 && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0))
        _exit(kCannotBecomeAccount);
    return child;
}

int UnprivilegedAccountTest::WaitForAccountChild(pid_t child) {
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    // A child that died from a signal, and an attempt that itself returns 250, both give -1.
    return WEXITSTATUS(status) == kCannotBecomeAccount ? -1 : WEXITSTATUS(status);
}

CommandResult UnprivilegedAccountTest::WardlineAsNobody(
    const std::vector<std::string>& args) const {
    std::vector<std::string> command = {"--reuid=" + std::to_string(uid_),
                                        "--regid=" + std::to_string(gid_), "--clear-groups",
                                        (BinDir() / "wardline").string()};
    command.insert(command.end(), args.begin(), args.end());
    return RunCommand("/usr/bin/setpriv", command);
}
