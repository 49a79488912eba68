// A drive with many files: the driver holds a descriptor for every file the kernel knows, so its
// open-file limit decides how many files a drive can have in use. Running out must fail the one
// request that needs a descriptor, with EMFILE, and the drive must work again once files go.
#include <sys/resource.h>

#include <gmock/gmock.h>

#include <cstring>

#include "daemon_fixture.h"

namespace daemon_test {
namespace {

class DescriptorLimitTest : public DaemonTest {
protected:
    DescriptorLimitTest() { startDriver_ = false; }

    // Starts the driver with the open-file limits `soft` and `hard`, set by prlimit, which
    // then becomes the driver.
    void StartDriverWithLimit(rlim_t soft, rlim_t hard) {
        StartDriver({"/usr/bin/prlimit",
                     "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--"});
    }

    int DriverDescriptors() const {
        std::error_code ec;
        int count = 0;
        for (fs::directory_iterator it("/proc/" + std::to_string(driver_) + "/fd", ec), end;
             !ec && it != end; it.increment(ec))
            ++count;
        return count;
    }

    std::size_t FilesOnStick() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(StickFolder()))
            count += entry.is_regular_file();
        return count;
    }

    // What creating files f0, f1 ... on E: until the driver has no descriptor left came to.
    struct Filling {
        int created = 0;
        int createError = 0;                   // of the create that failed
        std::vector<std::string> closeErrors;  // of closes that failed on the way
    };
    Filling FillUntilOutOfDescriptors() {
        Filling filling;
        for (int i = 0; i < 1000; ++i) {
            const std::string path = Drive("f" + std::to_string(i));
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                filling.createError = errno;
                break;
            }
            ++filling.created;
            const bool written = ::write(fd, "x", 1) == 1;
            if (::close(fd) != 0) filling.closeErrors.push_back(path + ": " + std::strerror(errno));
            EXPECT_TRUE(written) << path;
        }
        return filling;
    }
};

// Started with the common soft limit of 1024, the driver serves more files than that at once.
TEST_F(DescriptorLimitTest, DriveServesMoreFilesThanTheInheritedSoftLimit) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 4096) GTEST_SKIP() << "a hard open-file limit of " << own.rlim_max;
    ASSERT_NO_FATAL_FAILURE(StartDriverWithLimit(1024, own.rlim_max));
    PlugStick({});
    ASSERT_TRUE(WaitFiltered()) << LogText();
    const int before = DriverDescriptors();

    const std::string inDrive = "cd " + drive().string() + " && ";
    const CommandResult make = Shell(inDrive + "seq -f f%g 3000 | xargs touch");
    ASSERT_EQ(make.exitCode, 0) << make.err;
    EXPECT_EQ(FilesOnStick(), 3000u);
    const CommandResult read = Shell(inDrive + "cat f* | wc -c");
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, "0\n");
    const CommandResult remove = Shell(inDrive + "rm f*");
    EXPECT_EQ(remove.exitCode, 0) << remove.err;
    EXPECT_EQ(FilesOnStick(), 0u);
    // The kernel forgets the removed files, and the driver lets their descriptors go.
    EXPECT_TRUE(WaitUntil([&] { return DriverDescriptors() <= before + 16; }, 10s))
        << DriverDescriptors() << " descriptors, " << before << " before";
}

// With a hard limit it cannot raise, the driver runs out: the create that finds no descriptor
// fails with EMFILE and leaves nothing behind, a close never fails, and removing files through
// the drive needs no descriptor, so the drive comes back.
TEST_F(DescriptorLimitTest, RunningOutFailsCreatesWithEmfileUntilFilesGo) {
    ASSERT_NO_FATAL_FAILURE(StartDriverWithLimit(128, 128));
    PlugStick({});
    ASSERT_TRUE(WaitFiltered()) << LogText();

    const Filling filling = FillUntilOutOfDescriptors();
    EXPECT_EQ(filling.createError, EMFILE) << std::strerror(filling.createError);
    EXPECT_GT(filling.created, 10);
    EXPECT_THAT(filling.closeErrors, ::testing::IsEmpty());
    EXPECT_EQ(FilesOnStick(), static_cast<std::size_t>(filling.created));

    const CommandResult remove = Shell("rm " + drive().string() + "/f*");
    EXPECT_EQ(remove.exitCode, 0) << remove.err;
    EXPECT_EQ(FilesOnStick(), 0u);
    EXPECT_TRUE(
        WaitUntil([&] { return Shell("echo again > " + Drive("again")).exitCode == 0; }, 10s))
        << LogText();
}

// A stick that arrives while the driver cannot mount it (out of descriptors) waits where nothing
// can be opened until the driver can: it is never reachable through its plain folder.
TEST_F(DescriptorLimitTest, StickTheDriverCannotMountWaitsUnreachable) {
    ASSERT_NO_FATAL_FAILURE(StartDriverWithLimit(128, 128));
    PlugStick({});
    ASSERT_TRUE(WaitFiltered()) << LogText();
    ASSERT_EQ(FillUntilOutOfDescriptors().createError, EMFILE);
    // Holds what may be left; should nothing be left, this open fails and holds nothing.
    const int held = ::open(Drive("f0").c_str(), O_RDONLY | O_CLOEXEC);

    const fs::path letter = root() / "dosdevices" / "g:";
    LetterWatch watch(letter);
    const fs::path content = root().parent_path() / "second";
    fs::create_directories(content);
    std::ofstream(content / "b.txt") << "second\n";
    const CommandResult plug = Wardline({"machine", "plug", "usb-stick", "--serial", "SECOND0001",
                                         "--letter", "G", "--content", content.string()});
    ASSERT_EQ(plug.exitCode, 0) << plug.err;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string log = LogText();
            return log.find("cannot open the backing folder") != std::string::npos ||
                   log.find("cannot mount the volume") != std::string::npos;
        },
        10s))
        << LogText();
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(letter, ec).parent_path(), "../kavflt/attaching");
    EXPECT_FALSE(fs::exists(letter / "b.txt"));

    if (held >= 0) ::close(held);
    const CommandResult remove = Shell("rm " + drive().string() + "/f*");
    EXPECT_EQ(remove.exitCode, 0) << remove.err;
    // The driver tries again at its next look at the volumes.
    EXPECT_TRUE(WaitUntil([&] { return Filtered(letter); }, 10s)) << LogText();
    EXPECT_EQ(Shell("cat " + (letter / "b.txt").string()).out, "second\n");
    EXPECT_THAT(watch.Stop(),
                ::testing::Not(::testing::Contains(::testing::StartsWith("../media/"))));
}

}  // namespace
}  // namespace daemon_test
