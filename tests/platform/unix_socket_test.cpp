// Binding sockets under their final names: a client that finds the name must be able to
// connect, and the mode is the one asked for whatever the umask.
#include "platform/unix_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace {

class UnixSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/wl-sock-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
};

// A server that appeared but did not listen yet refused the clients that raced it; rounds of a
// client waiting for the name and connecting at once catch that window.
TEST_F(UnixSocketTest, AStreamSocketListensBeforeItsNameAppears) {
    constexpr int kRounds = 300;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::filesystem::path path = folder_ / ("s" + std::to_string(round));
        std::atomic<int> server{-1};
        std::thread binder([&] { server = plat::unixsock::BindStream(path, 0600); });
        int client = -1;
        while (client < 0 && server.load() < 0) {
            if (std::filesystem::exists(path)) {
                client = plat::unixsock::ConnectStream(path);
                if (client < 0) ++refused;
                break;
            }
        }
        binder.join();
        if (client < 0) client = plat::unixsock::ConnectStream(path);
        EXPECT_GE(client, 0) << "round " << round;
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
    EXPECT_EQ(refused, 0) << "clients refused by a server whose name had appeared";
}

TEST_F(UnixSocketTest, TheModeIsTheOneAskedForWhateverTheUmask) {
    const mode_t saved = umask(0);
    struct Case {
        mode_t mode;
        bool stream;
    };
    for (const Case c : {Case{0600, true}, Case{0666, true}, Case{0600, false}}) {
        const std::filesystem::path path =
            folder_ / (std::to_string(c.mode) + (c.stream ? "stream" : "datagram"));
        const int fd = c.stream ? plat::unixsock::BindStream(path, c.mode)
                                : plat::unixsock::BindDatagram(path, c.mode);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << path;
        close(fd);
    }
    umask(saved);
}

}  // namespace
