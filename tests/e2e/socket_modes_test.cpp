// The product started under umask 000, reached by a real unprivileged account: every socket of
// the workstation has the mode its users need, and a user who is no administrator can neither
// open the driver's control device, nor control a service, nor send a broadcast or signal an
// event of the system's.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/command.h"
#include "support/installed_product.h"
#include "support/unprivileged_account.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What the unprivileged account got from connecting (stream) or sending (datagram) to a
// socket: 0 when it got through, else the errno. A forked child with nothing but system calls
// between the fork and its exit, so that the test's threads cannot get in its way.
int TryAsUnprivileged(const fs::path& socket, int type, uid_t uid, gid_t gid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = socket.string();
    if (text.size() >= sizeof address.sun_path) return ENAMETOOLONG;
    std::memcpy(address.sun_path, text.c_str(), text.size());
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(250);
        const int fd = ::socket(AF_UNIX, type, 0);
        if (fd < 0) _exit(251);
        const auto* to = reinterpret_cast<const sockaddr*>(&address);
        const int rc = type == SOCK_STREAM
                           ? connect(fd, to, sizeof address)
                           : static_cast<int>(sendto(fd, "S", 1, MSG_DONTWAIT, to, sizeof address));
        _exit(rc == 0 || rc == 1 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class SocketModesTest : public UnprivilegedAccountTest {};

TEST_F(SocketModesTest, NonAdministratorIsRefusedEverySystemSocket) {
    const auto start = Wardline({"service", "start", "Wardline Varod"});
    ASSERT_EQ(start.exitCode, 0) << start.out << start.err;
    ASSERT_TRUE(WaitUntil([] { return Running(u"Wardline Varod") && Running(u"fenwatch"); }, 30s));
    ASSERT_TRUE(WaitUntil([] { return Running(u"KavFlt"); }, 30s));
    const fs::path model = machine_.root();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(model / "kavflt" / "control"); }, 30s));

    // Every socket of the model, by the folder that says what it is. The system's own are the
    // administrator's alone; a named pipe is open to everyone or to the administrator, by the
    // pipe's rule, and never by the umask.
    struct Kind {
        const char* what;
        int type;
        bool system;
        std::size_t found = 0;
    };
    std::map<std::string, Kind> kinds = {
        {"kavflt", {"the driver's control device", SOCK_STREAM, true}},
        {"scm", {"a service's control socket", SOCK_STREAM, true}},
        {"notify", {"a broadcast listener", SOCK_DGRAM, true}},
        {"events", {"a named event", SOCK_DGRAM, true}},
        {"pipe", {"a named pipe", SOCK_STREAM, false}},
    };
    for (auto it = fs::recursive_directory_iterator(model);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == "drive_c")
            it.disable_recursion_pending();
        if (!it->is_socket()) continue;
        const fs::path relative = fs::relative(it->path(), model);
        const auto kind = kinds.find(relative.begin()->string());
        ASSERT_NE(kind, kinds.end()) << "a socket nobody expects: " << relative;
        const Kind& k = kind->second;
        ++kind->second.found;
        struct stat st {};
        ASSERT_EQ(stat(it->path().c_str(), &st), 0);
        const mode_t mode = st.st_mode & 0777;
        if (k.system) {
            EXPECT_EQ(mode, 0600u) << k.what << " " << relative;
        } else {
            EXPECT_TRUE(mode == 0600u || mode == 0666u) << k.what << " " << relative << " " << mode;
        }
        if (mode == 0600u) {
            EXPECT_EQ(TryAsUnprivileged(it->path(), k.type, uid_, gid_), EACCES)
                << k.what << " " << relative;
        }
        // Nor may the account replace the socket: its folder is not the account's to write.
        EXPECT_EQ(stat(it->path().parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 022, 0u) << relative.parent_path();
    }
    for (const auto& [folder, kind] : kinds) {
        if (kind.system) {
            EXPECT_GT(kind.found, 0u) << kind.what;
        }
    }

    // Through the tool, as the finding went: the driver keeps running and keeps its client.
    const auto stop = WardlineAsNobody({"service", "stop", "KavFlt"});
    EXPECT_NE(stop.exitCode, 0) << stop.out << stop.err;
    EXPECT_TRUE(Running(u"KavFlt"));
}

}  // namespace
