/*
 * Checks md5_of_buffer against fixed digests and md5_of_file against the md5sum tool, on files
 * that TempMachine maps from drive paths to host paths. The fixture builds the Logger only after
 * the log file exists, so logging is on. It passes md5_of_file a RetryWait that records each pause
 * and then calls onWait_, which lets a test release a held file partway through the schedule. Each
 * test checks three things: the digest string, which must keep its earlier text on any skip or
 * failure; the log lines as LogLines reduces them; and the recorded waits. FileDigestCache serves
 * a digest from memory for an unchanged file, so tests that need a real read use a fresh cache.
 */
#include "kavservicedll/events/FileHashing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kavservicedll/core/Logger.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/command.h"
#include "support/temp_machine.h"

namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

constexpr char16_t kExe[] = u"C:\\Program Files\\Kestrova\\QOR\\QORService.exe";
// SetUp empties this fixed log file before creating the Logger, and its presence is what lets the
// Logger report enabled().
constexpr char16_t kLog[] = u"C:\\qorclient.log";
constexpr char16_t kFile[] = u"C:\\dir\\a.txt";
// Sentinel put into the digest before each call: finding it afterwards shows that md5_of_file
// wrote nothing on a skip or a failure.
constexpr char kUntouched[] = "digest before the call";
constexpr char kEmptyDigest[] = "d41d8cd98f00b204e9800998ecf8427e";
// What LogLines leaves of the call site once the line number is cut off; every expected line from
// md5_of_file ends with it.
constexpr char kSite[] = " [md5_of_file FileHashing.cpp]";

// The pauses taken for an open that keeps being refused: five waits, the first one second and the
// rest three seconds. The test's RetryWait only records them and never sleeps, so the schedule
// costs no test time.
const std::vector<milliseconds> kFullSchedule = {milliseconds(1000), milliseconds(3000),
                                                 milliseconds(3000), milliseconds(3000),
                                                 milliseconds(3000)};

stdfs::path Host(std::u16string_view path) {
    return *plat::paths::ToHost(path);
}

void WriteHost(std::u16string_view path, const std::string& content) {
    std::ofstream(Host(path), std::ios::binary) << content;
}

// UTIME_OMIT keeps the access time; the modification time is set to whole seconds, so two
// different writes can be given the same last-write time on purpose.
void SetLastWrite(std::u16string_view path, std::int64_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Host(path).c_str(), times, 0), 0);
}

// The digest as md5sum, an implementation of its own, computes it.
std::string Md5sumOf(const stdfs::path& host) {
    // md5sum prints 32 hex digits before the file name, so the first 32 characters are the digest.
    const CommandResult result = RunCommand("/usr/bin/md5sum", {host.string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out.substr(0, 32);
}

// Seeded generator: each size gets the same content on every run, taking the low byte of each
// 32-bit output.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

class FileHashingTest : public testing::Test {
protected:
    // Order matters: the empty log must exist before Logger::Create, or the logger is disabled and
    // no lines can be compared.
    void SetUp() override {
        WriteHost(kLog, "");
        log_ = Logger::Create(kExe);
        ASSERT_TRUE(log_->enabled());
        ASSERT_EQ(plat::fs::CreateDirectories(u"C:\\dir"), plat::ERROR_SUCCESS);
    }

    std::string Digest(const std::u16string& path) { return DigestWith(cache_, path); }

    // The wait lambda records the pause first and then passes onWait_ the count, so at wait n
    // onWait_ sees n entries and its effect applies to the attempt after wait n.
    std::string DigestWith(FileDigestCache& cache, const std::u16string& path) {
        std::string digest = kUntouched;
        const RetryWait wait = [this](milliseconds pause) {
            waits_.push_back(pause);
            if (onWait_) onWait_(waits_.size());
        };
        md5_of_file(path, digest, cache, wait, *log_);
        return digest;
    }

    // The lines logged so far as "LEVEL message [function file]", without time, thread and
    // line number.
    std::vector<std::string> LogLines() const {
        std::ifstream in(Host(kLog));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            // "MM-DD HH:MM:SS.mmm TTTT LEVEL message [function file:line]"
            size_t start = 0;
            // Skips the date, time and thread fields, so start lands on the level.
            for (int field = 0; field < 3; ++field) start = line.find(' ', start) + 1;
            const std::string level = line.substr(start, line.find(' ', start) - start);
            // The level is padded to a fixed width, so "INFO   " or "WARN   " takes 7 characters
            // before the message.
            const size_t message = start + 7;
            // Searching from the end finds the site and its line-number colon even when the
            // message contains a drive colon such as C:\.
            const size_t site = line.rfind(" [");
            const size_t colon = line.rfind(':');
            lines.push_back(level + " " + line.substr(message, site - message) +
                            line.substr(site, colon - site) + "]");
        }
        return lines;
    }

    TempMachine machine_;
    std::unique_ptr<Logger> log_;
    FileDigestCache cache_;
    std::vector<milliseconds> waits_;
    std::function<void(size_t)> onWait_;  // told the number of each wait, from 1
};

TEST(Md5OfBufferTest, GivesTheDigestsOfTheReferenceSuite) {
    const struct {
        std::string bytes;
        const char* digest;
    } cases[] = {
        {"", kEmptyDigest},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string("\0\1\0", 3), "418f2796e56f1a882529d8be1664eed0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(md5_of_buffer(c.bytes.data(), c.bytes.size()), c.digest) << c.bytes;
    }
}

TEST_F(FileHashingTest, FilesOfEverySizeAroundTheBlockAreDigestedWhole) {
    // Sizes on either side of 65536 and of its double, plus a size that is no multiple of it, so a
    // short or dropped last block would change the digest.
    const size_t sizes[] = {0, 1, 65535, 65536, 65537, 131072, 200000};
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        // A file of its own for each size: the cache would take a rewrite of one file within
        // the same clock tick for the unchanged file.
        const std::u16string path = u"C:\\dir\\size" + plat::text::ToUtf16(std::to_string(size));
        WriteHost(path, RandomBytes(size, static_cast<unsigned>(size)));
        EXPECT_EQ(Digest(path), Md5sumOf(Host(path)));
    }
    // Served from memory for an unchanged file, and it still gives the digest of empty input.
    EXPECT_EQ(Digest(u"C:\\dir\\size0"), kEmptyDigest);
    EXPECT_EQ(LogLines(), std::vector<std::string>{});
    EXPECT_EQ(waits_, std::vector<milliseconds>{});
}

TEST_F(FileHashingTest, OnlyMailItemsAreSkipped) {
    // The skipped cases show a case-sensitive prefix test with no word boundary: "Mail
    // Bodyguard.txt" matches, while "mail body" and " Mail Body" are opened as paths.
    const std::string skipped = "WARN Mail Body/Subject item. Skipping hash computation.";
    const struct {
        std::u16string path;
        std::string line;
    } cases[] = {
        {u"Mail Body 3", skipped},
        {u"Mail Subject", skipped},
        {u"Mail Bodyguard.txt", skipped},
        {u"Mail Subject: hello", skipped},
        // Not mail items: opened as paths, which name no file of a drive.
        {u"mail body", "WARN Failed to read mail body, error: 3"},
        {u"Mail Subjec", "WARN Failed to read Mail Subjec, error: 3"},
        {u" Mail Body", "WARN Failed to read  Mail Body, error: 3"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        // A mail item is only logged and skipped, and it never enters the retry schedule.
        EXPECT_EQ(Digest(c.path), kUntouched);
        expected.push_back(c.line + kSite);
    }
    EXPECT_EQ(LogLines(), expected);
    EXPECT_EQ(waits_, std::vector<milliseconds>{});
}

TEST_F(FileHashingTest, DecorationsAreCutOffThePath) {
    WriteHost(kFile, "content of a");
    const std::string digest = Md5sumOf(Host(kFile));
    const struct {
        std::u16string path;
        std::optional<std::string> line;  // null: digested as C:\dir\a.txt
    } cases[] = {
        {u"C:\\dir\\a.txt/[1]", std::nullopt},
        {u"C:\\dir\\a.txt -> F:\\b.txt", std::nullopt},
        {u"C:\\dir\\a.txt/[1] -> F:\\b.txt", std::nullopt},
        {u"C:\\dir\\a.txt -> F:\\b/[2]", std::nullopt},
        {u"C:\\dir\\a.txt/[1]/[2]", std::nullopt},
        {u"C:\\dir\\gone.txt/[1]",
         "WARN File C:\\dir\\gone.txt does not exist anymore. Skipping hash computation."},
        {u"C:\\dir\\a.txt-> b.txt",
         "WARN File C:\\dir\\a.txt-> b.txt does not exist anymore. Skipping hash computation."},
        // A slash alone is no decoration but a separator: a.txt is no folder.
        {u"C:\\dir\\a.txt/x", "WARN Failed to read C:\\dir\\a.txt/x, error: 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(plat::text::ToUtf8(c.path));
        // A fresh cache for each case, so the digest of a.txt remembered from an earlier case
        // cannot answer for this one.
        FileDigestCache fresh;
        const std::vector<std::string> before = LogLines();
        // A trailing "/[n]" and a " -> target" are cut off, leaving C:\dir\a.txt; "-> " without
        // the leading space stays in the path, so that case finds no file.
        EXPECT_EQ(DigestWith(fresh, c.path), c.line ? kUntouched : digest);
        std::vector<std::string> expected = before;
        if (c.line) expected.push_back(*c.line + kSite);
        EXPECT_EQ(LogLines(), expected);
    }
}

TEST_F(FileHashingTest, AnUnchangedFileIsReadOnceAndAChangedTimeReadsItAgain) {
    // Any fixed second count will do; restoring it after a rewrite makes the path and time match
    // what the cache remembered.
    constexpr std::int64_t kFirstTime = 1'600'000'000;
    WriteHost(kFile, "first content");
    SetLastWrite(kFile, kFirstTime);
    const std::string first = Md5sumOf(Host(kFile));
    EXPECT_EQ(Digest(kFile), first);

    // New content under the old time: only a digest from memory can still be the old one.
    WriteHost(kFile, "second content, longer");
    SetLastWrite(kFile, kFirstTime);
    const std::string second = Md5sumOf(Host(kFile));
    ASSERT_NE(second, first);
    EXPECT_EQ(Digest(kFile), first);
    // The decorated path is cleaned first, so it finds the entry stored under C:\dir\a.txt.
    EXPECT_EQ(Digest(u"C:\\dir\\a.txt/[3]"), first) << "memory is keyed by the cleaned path";

    // The comparison of paths is exact: another spelling reads the file.
    EXPECT_EQ(Digest(u"C:\\DIR\\A.TXT"), second);
    // Once the upper-case spelling has been read, kFile is no longer answered from memory: that
    // read displaced kFile's entry.
    EXPECT_EQ(Digest(kFile), second) << "the memory held the other spelling";

    WriteHost(kFile, "third");
    SetLastWrite(kFile, kFirstTime + 1);
    EXPECT_EQ(Digest(kFile), Md5sumOf(Host(kFile)));

    // Another file with the same time is not the remembered one.
    WriteHost(u"C:\\dir\\b.txt", "content of b");
    SetLastWrite(u"C:\\dir\\b.txt", kFirstTime + 1);
    // b.txt carries the time a.txt was last remembered with, yet it is read: the time alone does
    // not make a match.
    EXPECT_EQ(Digest(u"C:\\dir\\b.txt"), Md5sumOf(Host(u"C:\\dir\\b.txt")));
    EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

TEST_F(FileHashingTest, AFileHeldWithoutReadSharingIsTriedAgainOnSchedule) {
    WriteHost(kFile, "held content");
    const std::string digest = Md5sumOf(Host(kFile));
    const std::string refused = "WARN CreateFile() returned error: 32 for file: C:\\dir\\a.txt";
    const struct {
        const char* name;
        size_t releasedAtWait;  // 0: never
    } cases[] = {
        {"released during the first wait", 1},
        {"released during the third wait", 3},
        {"released during the last wait", 5},
        {"never released", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteHost(kLog, "");
        waits_.clear();
        FileDigestCache fresh;
        plat::fs::File holder;
        // The holder shares write and delete but not read, so md5_of_file's open is refused and
        // the schedule starts.
        ASSERT_EQ(holder.Open(kFile, plat::fs::GENERIC_READ,
                              plat::fs::FILE_SHARE_WRITE | plat::fs::FILE_SHARE_DELETE,
                              plat::fs::OPEN_EXISTING),
                  plat::ERROR_SUCCESS);
        // Closing during wait n makes the attempt after that wait succeed, so exactly n waits are
        // recorded.
        onWait_ = [&](size_t wait) {
            if (wait == c.releasedAtWait) holder.Close();
        };

        const std::string result = DigestWith(fresh, kFile);
        const size_t attempts = c.releasedAtWait ? c.releasedAtWait : kFullSchedule.size();
        EXPECT_EQ(waits_, std::vector<milliseconds>(kFullSchedule.begin(),
                                                    kFullSchedule.begin() + attempts));
        std::vector<std::string> expected = {refused + kSite};
        if (c.releasedAtWait) {
            EXPECT_EQ(result, digest);
        } else {
            EXPECT_EQ(result, kUntouched);
            // With every wait spent, the refusal is logged a second time as a read failure and the
            // digest is left alone.
            expected.push_back("WARN Failed to read C:\\dir\\a.txt, error: 32" +
                               std::string(kSite));
        }
        EXPECT_EQ(LogLines(), expected);
    }
}

// The holder is another process, which ends during the second wait.
TEST_F(FileHashingTest, AFileHeldByAnotherProcessIsDigestedOnceThatProcessEnds) {
    WriteHost(kFile, "held by a child");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    // The child opens with share mode 0, reports the result through the pipe, then pause() keeps
    // the handle open until the parent kills it.
    if (child == 0) {
        plat::fs::File file;
        const plat::WinError e = file.Open(kFile, plat::fs::GENERIC_READ | plat::fs::GENERIC_WRITE,
                                           0, plat::fs::OPEN_EXISTING);
        if (write(ready[1], &e, sizeof e) != sizeof e) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    plat::WinError opened = plat::ERROR_GEN_FAILURE;
    pollfd p{ready[0], POLLIN, 0};
    // Waits at most ten seconds for the child's report, so a child that hangs fails the test
    // instead of blocking it.
    ASSERT_EQ(poll(&p, 1, 10'000), 1);
    ASSERT_EQ(read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    close(ready[0]);
    ASSERT_EQ(opened, plat::ERROR_SUCCESS);
    onWait_ = [child](size_t wait) {
        if (wait != 2) return;
        // Reaping the child before returning makes sure its handle is gone before the attempt
        // after the second wait.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    };

    EXPECT_EQ(Digest(kFile), Md5sumOf(Host(kFile)));
    EXPECT_EQ(waits_, (std::vector<milliseconds>{milliseconds(1000), milliseconds(3000)}));
    EXPECT_EQ(LogLines(), std::vector<std::string>{
                              "WARN CreateFile() returned error: 32 for file: C:\\dir\\a.txt" +
                              std::string(kSite)});
}

TEST_F(FileHashingTest, FailuresLeaveTheDigestAndRetryOnlyRefusedOpens) {
    // A FIFO opened for reading would block until a writer appeared; the expected case is an
    // immediate failure instead.
    ASSERT_EQ(mkfifo(Host(u"C:\\dir\\fifo").c_str(), 0666), 0);
    const struct {
        std::u16string path;
        std::vector<std::string> lines;
        // Only a refused open (access denied here) runs the full schedule; a missing file, folder
        // or drive and a FIFO fail at once with no waits.
        bool retried;
    } cases[] = {
        {u"C:\\dir\\gone.txt",
         {"WARN File C:\\dir\\gone.txt does not exist anymore. Skipping hash computation."},
         false},
        {u"C:\\none\\a.txt", {"WARN Failed to read C:\\none\\a.txt, error: 3"}, false},
        {u"Q:\\a.txt", {"WARN Failed to read Q:\\a.txt, error: 3"}, false},
        // A FIFO must not hold the event worker until a writer comes.
        {u"C:\\dir\\fifo", {"WARN Failed to read C:\\dir\\fifo, error: 50"}, false},
        // A folder does not open as a file: access denied, which is tried again.
        {u"C:\\dir",
         {"WARN CreateFile() returned error: 5 for file: C:\\dir",
          "WARN Failed to read C:\\dir, error: 5"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(plat::text::ToUtf8(c.path));
        WriteHost(kLog, "");
        waits_.clear();
        EXPECT_EQ(Digest(c.path), kUntouched);
        std::vector<std::string> expected;
        for (const std::string& line : c.lines) expected.push_back(line + kSite);
        EXPECT_EQ(LogLines(), expected);
        EXPECT_EQ(waits_, c.retried ? kFullSchedule : std::vector<milliseconds>{});
    }
}

// The two-argument form takes no cache, wait or logger from the caller; 70000 bytes spans more
// than one 65536-byte stretch.
TEST(Md5OfFileTest, TheProcessWideFormDigestsAndLeavesTheDigestOnFailure) {
    TempMachine machine;
    ASSERT_EQ(plat::fs::CreateDirectories(u"C:\\dir"), plat::ERROR_SUCCESS);
    WriteHost(kFile, RandomBytes(70000, 7));
    std::string digest;
    md5_of_file(kFile, digest);
    EXPECT_EQ(digest, Md5sumOf(Host(kFile)));

    std::string untouched = kUntouched;
    // A missing file must leave the caller's digest text as it was.
    md5_of_file(u"C:\\dir\\gone.txt", untouched);
    EXPECT_EQ(untouched, kUntouched);
}

}  // namespace
