// What a program makes through a volume is what it would have made in the backing folder: the
// mode its umask leaves, its user and group as owners (or the folder's group where the folder
// passes it on), and the right to make it at all where its supplementary groups give it.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "fuse_volume_fixture.h"
#include "support/child_process.h"

namespace kavflt {
namespace {

// A user made up for the test: acting as one needs no entry in /etc/passwd.
constexpr uid_t kUser = 47011;
constexpr gid_t kUserGroup = 47011;
constexpr gid_t kSharedGroup = 47012;  // a supplementary group of kUser

// Runs `script` with sh in `folder` as kUser; its exit code.
int RunAsUser(const fs::path& folder, const std::string& script) {
    return ExitCodeOf(Spawn([&] {
        const gid_t groups[] = {kSharedGroup};
        if (setgroups(1, groups) != 0 || setgid(kUserGroup) != 0 || setuid(kUser) != 0 ||
            chdir(folder.c_str()) != 0)
            return 126;
        execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
        return 127;
    }));
}

std::set<std::string> NamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

TEST_F(FuseVolumeTest, NewObjectsAreMadeAsInTheBackingFolder) {
    // The made-up user must reach both the backing folder and the mount.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    MountVolume();

    // The user's own folder, and folders the user may write in only as a member of their
    // group, one of which passes its group on.
    struct Folder {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
    };
    const Folder folders[] = {{"own", kUser, kUserGroup, 0755},
                              {"group", 0, kSharedGroup, 0770},
                              {"inheriting", 0, kSharedGroup, 02770}};
    struct Case {
        const char* what;
        std::string script;
    };
    const Case cases[] = {
        {"mkdir", "umask 000 && mkdir dir"},
        {"mkdir -m", "umask 027 && mkdir -m 0751 dir751"},
        {"touch", "umask 002 && touch file"},
        {"redirect", "umask 000 && echo x > redirected"},
        {"mkfifo", "umask 022 && mkfifo fifo"},
        {"mkfifo -m", "umask 000 && mkfifo -m 0620 fifo620"},
        {"symlink", "umask 077 && ln -s file symlink"},
        {"hard link", "umask 077 && touch linked && ln linked hardlink"},
        {"a strict umask", "umask 077 && dd if=/dev/null of=private status=none"},
    };
    for (const Folder& folder : folders) {
        SCOPED_TRACE(folder.name);
        const fs::path direct = backing_ / "direct" / folder.name;
        const fs::path through = backing_ / "through" / folder.name;
        for (const fs::path& made : {direct, through}) {
            fs::create_directories(made);
            ASSERT_EQ(chown(made.c_str(), folder.owner, folder.group), 0);
            ASSERT_EQ(chmod(made.c_str(), folder.mode), 0);
        }
        const fs::path throughMount = mount_ / "through" / folder.name;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const int native = RunAsUser(direct, c.script);
            EXPECT_EQ(native, 0);
            EXPECT_EQ(RunAsUser(throughMount, c.script), native);
        }

        ASSERT_EQ(NamesIn(through), NamesIn(direct));
        for (const std::string& name : NamesIn(direct)) {
            SCOPED_TRACE(name);
            struct stat expected, made;
            ASSERT_EQ(lstat((direct / name).c_str(), &expected), 0);
            ASSERT_EQ(lstat((through / name).c_str(), &made), 0);
            EXPECT_EQ(made.st_mode, expected.st_mode)
                << std::oct << made.st_mode << " instead of " << expected.st_mode;
            EXPECT_EQ(made.st_uid, expected.st_uid);
            EXPECT_EQ(made.st_gid, expected.st_gid);
            // What the mount shows is the backing object itself.
            struct stat shown;
            ASSERT_EQ(lstat((throughMount / name).c_str(), &shown), 0);
            EXPECT_EQ(shown.st_mode, made.st_mode);
            EXPECT_EQ(shown.st_gid, made.st_gid);
        }
    }
}

}  // namespace
}  // namespace kavflt
