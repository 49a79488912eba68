/*
 * End-to-end tests that mount the volume over the fixture's backing folder and run ordinary tools
 * (cp, cat, mv, rm, ln, truncate, mkfifo) against the mount as separate processes. Each test then
 * reads the RecordingFilter's log to see which admissions, opens, reads, writes, cleanups, renames
 * and deletes those commands became. The helpers here select log records by kind, key and name,
 * and rebuild the written bytes from the Write records. Tests call Clear between steps so that
 * each check sees only the calls of one command. The last two tests cover unmounting while a file
 * is held open and cleaning up a mount left behind by a killed process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fuse_volume_fixture.h"
#include "kavservicedll/kavfilter/sys/fuse/MountTable.h"
#include "support/child_process.h"
#include "support/command.h"

// Passed to posix_spawn so the holder shell runs with this process's environment.
extern char** environ;

namespace kavflt {
namespace {

// True when MountTypesAt reports at least one mount type at path.
bool IsMounted(const fs::path& path) {
    return !MountTypesAt(path.string()).empty();
}

// Tools are run by their absolute path under /usr/bin, not looked up in PATH.
CommandResult RunTool(const std::string& tool, const std::vector<std::string>& args) {
    return RunCommand("/usr/bin/" + tool, args);
}

CommandResult Shell(const std::string& script) {
    return RunCommand("/bin/sh", {"-c", script});
}

bool Has(FilterCall::Kind kind, std::uint64_t key, const std::vector<FilterCall>& calls) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const FilterCall& c) { return c.kind == kind && c.key == key; });
}

// The admissions of `name` whose access has all of `access`.
std::vector<FilterCall> Admissions(const std::vector<FilterCall>& calls, const std::u16string& name,
                                   std::uint32_t access = 0) {
    std::vector<FilterCall> found;
    for (const FilterCall& c : calls) {
        // access defaults to 0, which every record satisfies, so Admissions(calls, name) returns
        // every admission of name. Given FILE_WRITE_DATA, it keeps only the admissions that asked
        // to write data.
        if (c.kind == FilterCall::Admit && c.name == name && (c.access & access) == access) {
            found.push_back(c);
        }
    }
    return found;
}

std::vector<FilterCall> OfKind(const std::vector<FilterCall>& calls, FilterCall::Kind kind) {
    std::vector<FilterCall> found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                 [&](const FilterCall& c) { return c.kind == kind; });
    return found;
}

// The bytes the filter was shown for `key`, laid out at their offsets.
std::string WrittenThrough(const std::vector<FilterCall>& calls, std::uint64_t key) {
    std::string image;
    for (const FilterCall& c : calls) {
        if (c.kind != FilterCall::Write || c.key != key) continue;
        // Writes are applied in log order. The image grows to cover each write's end, so a gap
        // stays zero bytes and a later write at the same offset replaces an earlier one. Example:
        // 5 bytes at offset 10 make the image 15 bytes long, with bytes 0 to 9 zero.
        if (image.size() < c.offset + c.data.size()) image.resize(c.offset + c.data.size());
        image.replace(c.offset, c.data.size(), c.data);
    }
    return image;
}

// Names in the log are relative to the mount root and start with a backslash, as in \a.txt.
TEST_F(FuseVolumeTest, CopyThenReadShowsTheFilterEachOpenFromCreateToCleanup) {
    MountVolume();
    const CommandResult copy = RunTool("cp", {source_.string(), OnMount("a.txt")});
    ASSERT_EQ(copy.exitCode, 0) << copy.err;
    EXPECT_EQ(ReadFile(backing_ / "a.txt"), content_);

    std::vector<FilterCall> calls = filter_->Calls();
    const auto creates = Admissions(calls, u"\\a.txt", FILE_WRITE_DATA);
    ASSERT_EQ(creates.size(), 1u);
    const FilterCall& create = creates.front();
    // Any of the three creating dispositions is accepted, since cp may open the new file with
    // O_EXCL, O_TRUNC or neither.
    EXPECT_TRUE(create.disposition == FILE_CREATE || create.disposition == FILE_OPEN_IF ||
                create.disposition == FILE_OVERWRITE_IF)
        << create.disposition;
    EXPECT_EQ(create.options, FILE_NON_DIRECTORY_FILE);
    // The admission must carry the pid of the process that made the request.
    EXPECT_GT(create.processId, 0u);
    EXPECT_TRUE(Has(FilterCall::Opened, create.key, calls));
    EXPECT_EQ(WrittenThrough(calls, create.key), content_);
    // The cleanup can arrive after cp has already exited, hence the wait. At that point the lower
    // file must report the full length of the copied content.
    EXPECT_EQ(WaitCleanup(create.key), content_.size());
    // This takes a fresh log after the wait, so a read recorded late is still caught.
    EXPECT_FALSE(Has(FilterCall::Read, create.key, filter_->Calls())) << "cp never reads";

    filter_->Clear();
    const CommandResult cat = RunTool("cat", {OnMount("a.txt")});
    ASSERT_EQ(cat.exitCode, 0) << cat.err;
    EXPECT_EQ(cat.out, content_);
    calls = filter_->Calls();
    // cat must produce exactly one read-data admission, with FILE_OPEN and neither write nor
    // append access.
    const auto opens = Admissions(calls, u"\\a.txt", FILE_READ_DATA);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens.front().disposition, FILE_OPEN);
    EXPECT_EQ(opens.front().access & (FILE_WRITE_DATA | FILE_APPEND_DATA), 0u);
    EXPECT_TRUE(Has(FilterCall::Opened, opens.front().key, calls));
    EXPECT_TRUE(Has(FilterCall::Read, opens.front().key, calls));
    EXPECT_EQ(WaitCleanup(opens.front().key), content_.size());

    // Copying over the file truncates it in the open itself.
    filter_->Clear();
    WriteFile(source_, "shorter");
    ASSERT_EQ(RunTool("cp", {source_.string(), OnMount("a.txt")}).exitCode, 0);
    const auto overwrites = Admissions(filter_->Calls(), u"\\a.txt", FILE_WRITE_DATA);
    ASSERT_EQ(overwrites.size(), 1u);
    // FILE_OVERWRITE is what O_TRUNC without O_CREAT translates to. So the truncation is visible
    // to the filter in the admission itself, not as a later size change.
    EXPECT_EQ(overwrites.front().disposition, FILE_OVERWRITE);
    EXPECT_EQ(ReadFile(backing_ / "a.txt"), "shorter");
}

// Appending writes through an open without write-data access, and reads nothing: were the
// kernel to cache writes, it would first read the partly written last page through this open,
// and the filter would take the appending program for a reader.
TEST_F(FuseVolumeTest, AppendIsAnAppendOnlyWriteAndNoRead) {
    WriteFile(backing_ / "log.txt", "first line\n");
    MountVolume();
    const CommandResult append = Shell("echo second line >> " + OnMount("log.txt"));
    ASSERT_EQ(append.exitCode, 0) << append.err;
    EXPECT_EQ(ReadFile(backing_ / "log.txt"), "first line\nsecond line\n");

    const auto calls = filter_->Calls();
    // The shell's >> opens with O_APPEND, so the admission is found by FILE_APPEND_DATA and must
    // lack FILE_WRITE_DATA.
    const auto opens = Admissions(calls, u"\\log.txt", FILE_APPEND_DATA);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens.front().access & FILE_WRITE_DATA, 0u);
    EXPECT_EQ(opens.front().disposition, FILE_OPEN);
    EXPECT_NE(WrittenThrough(calls, opens.front().key).find("second line\n"), std::string::npos);
    // 23 is the 11 bytes of "first line\n" plus the 12 bytes of "second line\n".
    EXPECT_EQ(WaitCleanup(opens.front().key), 23u);
    EXPECT_FALSE(Has(FilterCall::Read, opens.front().key, filter_->Calls()));
}

TEST_F(FuseVolumeTest, RefusedRequestsFailWithPermissionDeniedAndChangeNothing) {
    WriteFile(backing_ / "locked_old.txt", "kept");
    WriteFile(backing_ / "keep.txt", "kept");
    // forbidden.txt lives outside the backing folder, so its content reaches the filter only
    // through the copy made on the mount.
    WriteFile(root_ / "forbidden.txt", "FORBIDDEN content");
    // Three rules: names starting with \locked are refused at admission, \keep.txt is refused when
    // renamed or deleted, and any write whose buffer starts with FORBIDDEN is refused.
    filter_->refuseName = [](const std::u16string& name) {
        return name.rfind(u"\\locked", 0) == 0;
    };
    filter_->refuseChange = [](const std::u16string& name) { return name == u"\\keep.txt"; };
    filter_->refuseData = [](const std::string& data) { return data.rfind("FORBIDDEN", 0) == 0; };
    MountVolume();

    const struct {
        const char* what;
        CommandResult result;
    } refusals[] = {
        {"create", RunTool("cp", {source_.string(), OnMount("locked_new.txt")})},
        {"mkdir", RunTool("mkdir", {OnMount("locked_dir")})},
        {"read", RunTool("cat", {OnMount("locked_old.txt")})},
        {"delete", RunTool("rm", {"-f", OnMount("locked_old.txt")})},
        {"truncate", RunTool("truncate", {"-s", "0", OnMount("locked_old.txt")})},
        {"rename", RunTool("mv", {OnMount("keep.txt"), OnMount("moved.txt")})},
        {"unlink", RunTool("rm", {"-f", OnMount("keep.txt")})},
        {"write", RunTool("cp", {(root_ / "forbidden.txt").string(), OnMount("w.txt")})},
    };
    // The commands ran in table order while the table was initialised; this loop only checks their
    // results.
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        EXPECT_NE(refusal.result.exitCode, 0);
        EXPECT_NE(refusal.result.err.find("Permission denied"), std::string::npos)
            << refusal.result.err;
    }
    EXPECT_FALSE(fs::exists(backing_ / "locked_new.txt"));
    EXPECT_FALSE(fs::exists(backing_ / "locked_dir"));
    EXPECT_EQ(ReadFile(backing_ / "locked_old.txt"), "kept");
    EXPECT_EQ(ReadFile(backing_ / "keep.txt"), "kept");
    EXPECT_FALSE(fs::exists(backing_ / "moved.txt"));
    // The create of w.txt itself is admitted, so the file may exist. Only the refused bytes must
    // be missing from it, and a missing file reads as empty.
    EXPECT_EQ(ReadFile(backing_ / "w.txt").find("FORBIDDEN"), std::string::npos);

    // A refused admission goes no further; a refused rename was still announced.
    const auto calls = filter_->Calls();
    // A refused admission records nothing after its Admit, so every record naming a \locked path
    // must be an Admit.
    for (const FilterCall& c : calls) {
        if (c.name.rfind(u"\\locked", 0) == 0) {
            EXPECT_EQ(c.kind, FilterCall::Admit);
        }
    }
    const auto renames = OfKind(calls, FilterCall::Rename);
    // Only mv reaches the rename callback. The unlink of keep.txt is recorded as a Delete, not a
    // Rename.
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames.front().name, u"\\keep.txt");
}

TEST_F(FuseVolumeTest, DirectoryRenameDeleteAndTruncateByTheirCurrentNames) {
    WriteFile(backing_ / "old.txt", "replaced");
    MountVolume();
    ASSERT_EQ(RunTool("mkdir", {OnMount("dir")}).exitCode, 0);
    ASSERT_EQ(RunTool("cp", {source_.string(), OnMount("dir/a.txt")}).exitCode, 0);
    auto calls = filter_->Calls();
    const auto mkdirs = Admissions(calls, u"\\dir");
    ASSERT_EQ(mkdirs.size(), 1u);
    EXPECT_EQ(mkdirs.front().disposition, FILE_CREATE);
    EXPECT_EQ(mkdirs.front().options, FILE_DIRECTORY_FILE);
    // AdmitCreate answers false as its second value for directory requests, and no Opened record
    // may follow such an admission.
    EXPECT_FALSE(Has(FilterCall::Opened, mkdirs.front().key, calls))
        << "directories are not tracked";

    // Rename over an existing file: both names are deleted, the old one is announced.
    filter_->Clear();
    const CommandResult move = RunTool("mv", {OnMount("dir/a.txt"), OnMount("old.txt")});
    ASSERT_EQ(move.exitCode, 0) << move.err;
    calls = filter_->Calls();
    // Both the source and the replaced target are asked for DELETE access. The Rename record names
    // the source and carries the size its lower file reported, here the full copied content.
    EXPECT_EQ(Admissions(calls, u"\\dir\\a.txt", DELETE).size(), 1u);
    EXPECT_EQ(Admissions(calls, u"\\old.txt", DELETE).size(), 1u);
    const auto renames = OfKind(calls, FilterCall::Rename);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames.front().name, u"\\dir\\a.txt");
    EXPECT_EQ(renames.front().endOfFile, content_.size());
    EXPECT_EQ(ReadFile(backing_ / "old.txt"), content_);

    // A file known to the kernel before its folder was renamed is named by its new path.
    ASSERT_EQ(RunTool("mv", {OnMount("old.txt"), OnMount("dir/b.txt")}).exitCode, 0);
    ASSERT_EQ(RunTool("cat", {OnMount("dir/b.txt")}).out, content_);
    ASSERT_EQ(RunTool("mv", {OnMount("dir"), OnMount("folder")}).exitCode, 0);
    filter_->Clear();
    const CommandResult truncate = RunTool("truncate", {"-s", "0", OnMount("folder/b.txt")});
    ASSERT_EQ(truncate.exitCode, 0) << truncate.err;
    EXPECT_FALSE(Admissions(filter_->Calls(), u"\\folder\\b.txt", FILE_WRITE_DATA).empty());
    EXPECT_EQ(fs::file_size(backing_ / "folder" / "b.txt"), 0u);

    filter_->Clear();
    ASSERT_EQ(RunTool("rm", {OnMount("folder/b.txt")}).exitCode, 0);
    ASSERT_EQ(RunTool("rmdir", {OnMount("folder")}).exitCode, 0);
    calls = filter_->Calls();
    const auto fileDelete = Admissions(calls, u"\\folder\\b.txt", DELETE);
    ASSERT_EQ(fileDelete.size(), 1u);
    EXPECT_EQ(fileDelete.front().options, FILE_NON_DIRECTORY_FILE);
    const auto folderDelete = Admissions(calls, u"\\folder", DELETE);
    ASSERT_EQ(folderDelete.size(), 1u);
    EXPECT_EQ(folderDelete.front().options, FILE_DIRECTORY_FILE);
    // Deletes are recorded in command order: the file removed by rm comes before the folder
    // removed by rmdir.
    const auto deletes = OfKind(calls, FilterCall::Delete);
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[0].name, u"\\folder\\b.txt");
    EXPECT_EQ(deletes[1].name, u"\\folder");
    EXPECT_FALSE(fs::exists(backing_ / "folder"));

    filter_->Clear();
    const CommandResult list = RunTool("ls", {"-la", OnMount("")});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out.find("folder"), std::string::npos);
    const auto listings = Admissions(filter_->Calls(), u"\\", FILE_READ_DATA);
    ASSERT_FALSE(listings.empty());
    EXPECT_EQ(listings.front().options, FILE_DIRECTORY_FILE);
}

TEST_F(FuseVolumeTest, RenameFlagsKeepTheirMeaning) {
    MountVolume();
    const struct {
        const char* what;
        unsigned flags;
        int error;
        std::string first, second;            // contents of a and b afterwards
        std::vector<std::u16string> renamed;  // names announced as renamed
        bool targetDeleted;                   // DELETE asked on b
    } cases[] = {
        // The kernel refuses this one itself, as the target is known to exist.
        {"no replace", RENAME_NOREPLACE, EEXIST, "A", "B", {}, false},
        {"exchange", RENAME_EXCHANGE, 0, "B", "A", {u"\\a", u"\\b"}, true},
    };
    // Every case rewrites a and b in the backing folder and clears the log, so no case sees what
    // an earlier one left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(backing_ / "a", "A");
        WriteFile(backing_ / "b", "B");
        filter_->Clear();
        const int result =
            renameat2(AT_FDCWD, OnMount("a").c_str(), AT_FDCWD, OnMount("b").c_str(), c.flags);
        // errno is read only when renameat2 fails, since a successful call leaves it undefined.
        EXPECT_EQ(result == 0 ? 0 : errno, c.error);
        EXPECT_EQ(ReadFile(backing_ / "a"), c.first);
        EXPECT_EQ(ReadFile(backing_ / "b"), c.second);
        const auto calls = filter_->Calls();
        std::vector<std::u16string> renamed;
        for (const FilterCall& call : OfKind(calls, FilterCall::Rename))
            renamed.push_back(call.name);
        EXPECT_EQ(renamed, c.renamed);
        EXPECT_EQ(Admissions(calls, u"\\b", DELETE).size(), c.targetDeleted ? 1u : 0u);
    }
}

// New names and attribute changes are asked for like the opens Windows would make for them:
// refused, they fail and leave the backing folder as it was; admitted, they happen.
TEST_F(FuseVolumeTest, NewNamesAndAttributeChangesAreAskedFirst) {
    WriteFile(backing_ / "f.txt", "x");
    // Starting from owner read and write only, chmod 640 is certain to change the mode.
    fs::permissions(backing_ / "f.txt", fs::perms::owner_read | fs::perms::owner_write);
    // refuseName reads this flag while the volume serves requests, and the loop changes it between
    // runs, so it is atomic.
    std::atomic<bool> refusing = true;
    filter_->refuseName = [&](const std::u16string&) { return refusing.load(); };
    MountVolume();
    const auto modeOf = [&] { return fs::status(backing_ / "f.txt").permissions(); };
    const auto timeOf = [&] { return fs::last_write_time(backing_ / "f.txt"); };
    const auto originalMode = modeOf();
    const auto originalTime = timeOf();
    const struct {
        const char* what;
        std::vector<std::string> command;
        std::u16string name;
        std::uint32_t access;
        std::uint32_t disposition;
        std::function<bool()> done;
    } cases[] = {
        {"symlink",
         {"ln", "-s", "f.txt", OnMount("sym")},
         u"\\sym",
         FILE_WRITE_DATA,
         FILE_CREATE,
         [&] { return fs::is_symlink(backing_ / "sym"); }},
        {"hard link",
         {"ln", OnMount("f.txt"), OnMount("hard")},
         u"\\hard",
         FILE_WRITE_DATA,
         FILE_CREATE,
         [&] { return fs::exists(backing_ / "hard"); }},
        {"fifo",
         {"mkfifo", OnMount("fifo")},
         u"\\fifo",
         FILE_WRITE_DATA,
         FILE_CREATE,
         [&] { return fs::is_fifo(backing_ / "fifo"); }},
        {"chmod",
         {"chmod", "640", OnMount("f.txt")},
         u"\\f.txt",
         FILE_WRITE_ATTRIBUTES,
         FILE_OPEN,
         [&] { return modeOf() != originalMode; }},
        {"times",
         {"touch", "-m", "-d", "2001-02-03", OnMount("f.txt")},
         u"\\f.txt",
         FILE_WRITE_ATTRIBUTES,
         FILE_OPEN,
         [&] { return timeOf() != originalTime; }},
    };
    // Each command runs twice: first refused, where it must fail and leave the backing folder
    // unchanged, then admitted, where it must take effect. Both runs must ask for the listed
    // access.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first element is the tool's name; the rest are its arguments.
        const std::vector<std::string> args(c.command.begin() + 1, c.command.end());
        refusing = true;
        filter_->Clear();
        const CommandResult refused = RunTool(c.command.front(), args);
        EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
        EXPECT_FALSE(c.done());
        EXPECT_FALSE(Admissions(filter_->Calls(), c.name, c.access).empty());

        refusing = false;
        filter_->Clear();
        const CommandResult admitted = RunTool(c.command.front(), args);
        EXPECT_EQ(admitted.exitCode, 0) << admitted.err;
        EXPECT_TRUE(c.done());
        const auto asked = Admissions(filter_->Calls(), c.name, c.access);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front().disposition, c.disposition);
    }
    // Checked after the loop, once both links were admitted: the hard link shares f.txt's content,
    // and the symlink keeps its relative target.
    EXPECT_EQ(ReadFile(backing_ / "hard"), "x");
    EXPECT_EQ(RunTool("readlink", {OnMount("sym")}).out, "f.txt\n");
}

// Starts a program that holds `path` open until it is killed; returns its pid once the file is
// open, -1 when it could not open it. A program of its own, not a fork of this process: a fork
// would inherit the FUSE device and keep the connection alive.
pid_t StartHolder(const std::string& path) {
    // The pipe is created O_CLOEXEC. dup2 into fd 1 leaves the child a copy without that flag, so
    // only stdout carries the write end across the exec.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    // The shell opens the path, passed as $0, on fd 3 and writes y only after that open succeeds.
    // exec sleep keeps fd 3 open in the same process, under the same pid.
    const char* argv[] = {"sh", "-c", "exec 3<\"$0\" && echo y && exec sleep 600", path.c_str(),
                          nullptr};
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets a child that exits without writing end the poll at once
    // with a hangup, instead of the parent waiting the full 10 s.
    close(ready[1]);
    char state = 0;
    pollfd wait{ready[0], POLLIN, 0};
    // A hangup makes read return 0, so only a y that actually arrives within 10000 ms counts as
    // opened.
    const bool opened = spawned == 0 && poll(&wait, 1, 10000) == 1 &&
                        read(ready[0], &state, 1) == 1 && state == 'y';
    close(ready[0]);
    // A child that started but did not report is killed and reaped, so no holder outlives the
    // failure.
    if (spawned == 0 && !opened) {
        kill(pid, SIGKILL);
        ExitCodeOf(pid);
    }
    return opened ? pid : -1;
}

TEST_F(FuseVolumeTest, DestructionUnmountsEvenWhileAFileIsHeldOpen) {
    WriteFile(backing_ / "held.txt", "held");
    MountVolume();
    ASSERT_TRUE(IsMounted(mount_));
    const pid_t holder = StartHolder(OnMount("held.txt"));
    ASSERT_GT(holder, 0);

    // reset must return even though the holder still has the file open on the mount.
    volume_.reset();  // must come back although the holder keeps its file open
    EXPECT_FALSE(IsMounted(mount_));
    // The holder's file now fails at once: the holder can end (a hang here would leave it in
    // the kernel for good).
    kill(holder, SIGKILL);
    // The holder must be reaped within 10 s of SIGKILL. This shows that its open file no longer
    // blocks it.
    EXPECT_TRUE(WaitUntil([&] { return waitpid(holder, nullptr, WNOHANG) == holder; }, 10s));
    // The file the kernel could no longer release was cleaned up for the filter all the same.
    const auto calls = filter_->Calls();
    const auto opens = Admissions(calls, u"\\held.txt", FILE_READ_DATA);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_TRUE(Has(FilterCall::Opened, opens.front().key, calls));
    // The filter must still receive a Cleanup for the held open, although the holder never closed
    // the file normally.
    EXPECT_TRUE(Has(FilterCall::Cleanup, opens.front().key, calls));
    EXPECT_EQ(ReadFile(backing_ / "held.txt"), "held");
}

TEST_F(FuseVolumeTest, StaleMountOfAKilledProcessIsCleanedAndMountedAgain) {
    // With nothing mounted, CleanStaleMount must still report success.
    EXPECT_TRUE(CleanStaleMount(mount_)) << "nothing mounted: nothing to clean";

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const fs::path backing = backing_, mountPoint = mount_;
    // The volume is mounted in a forked child, which reports y or n through the pipe and then
    // waits in pause until it is killed, so it never unmounts.
    const pid_t server = Spawn([&] {
        std::string error;
        auto volume = FuseVolume::Mount(
            {backing, mountPoint, std::make_shared<RecordingFilter>(), nullptr}, error);
        const char state = volume ? 'y' : 'n';
        if (write(ready[1], &state, 1) != 1) return 1;
        pause();
        return 0;
    });
    close(ready[1]);
    char state = 0;
    pollfd wait{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 10000), 1);
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    close(ready[0]);
    ASSERT_EQ(state, 'y');

    kill(server, SIGKILL);
    // ExitCodeOf is expected to report a death by signal as 128 plus the signal number.
    EXPECT_EQ(ExitCodeOf(server), 128 + SIGKILL);
    struct stat st;
    // Once its server is dead, the mount is still in place but answers every request with
    // ENOTCONN.
    EXPECT_NE(stat(OnMount("probe").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOTCONN) << "the killed process left its mount behind";

    // After cleaning, the mount point must be free again, and a new volume mounted there must
    // accept writes.
    EXPECT_TRUE(CleanStaleMount(mount_));
    EXPECT_FALSE(IsMounted(mount_));
    MountVolume();
    const CommandResult write = Shell("echo again > " + OnMount("again.txt"));
    ASSERT_EQ(write.exitCode, 0) << write.err;
    EXPECT_EQ(ReadFile(backing_ / "again.txt"), "again\n");
}

}  // namespace
}  // namespace kavflt
