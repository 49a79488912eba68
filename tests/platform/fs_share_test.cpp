/*
 * These tests drive the plat::fs file API, which takes Windows paths on a temporary machine's
 * drives (C: maps to host paths through plat::paths::ToHost), and check that it honours share
 * modes, creation dispositions, handle access rights, and copy, move and delete rules. WriteHost
 * and ReadHost go straight to the host file, both to set up content and to check what the API did.
 * Holder keeps a handle open either in this process or in a forked child that reports through
 * pipes, so every share-mode rule is checked across processes as well as inside one.
 * FsShareTest::SetUp gives each test a fresh C:\shared\data.bin holding kContent. Tests that loop
 * rewrite the file at the start of each iteration.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/time.h"
#include "support/temp_machine.h"

namespace {

namespace stdfs = std::filesystem;
using namespace plat::fs;
using plat::DWORD;
using plat::WinError;

// The folder that SetUp creates; kFile and kOther lie inside it.
constexpr char16_t kFolder[] = u"C:\\shared";
constexpr char16_t kFile[] = u"C:\\shared\\data.bin";
constexpr char16_t kOther[] = u"C:\\shared\\other.bin";
// 26 characters; without the terminator this is the file size checked through GetFileAttributesEx.
constexpr char kContent[] = "content of the shared file";

// Sharing everything; kShareReadWrite differs only by leaving out delete.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The FILETIME count, in 100 ns ticks, at the Unix epoch; it is added to converted host times in
// TimesAndAttributesComeFromTheHostFile.
constexpr std::uint64_t kUnixEpochTicks = 116'444'736'000'000'000;
// Bound for what a child process does at once; only reached when a test fails.
constexpr int kPatienceMs = 10'000;

// Dereferences ToHost's result unchecked, so it is only called with paths on drive C:, which the
// tests rely on being mapped.
stdfs::path Host(std::u16string_view path) {
    return *plat::paths::ToHost(path);
}

// The ofstream truncates, so this replaces any earlier content rather than appending to it.
void WriteHost(std::u16string_view path, const std::string& content) {
    std::ofstream(Host(path), std::ios::binary) << content;
}

// nullopt when the host file cannot be opened; the tests compare against nullopt to mean no file
// exists.
std::optional<std::string> ReadHost(std::u16string_view path) {
    std::ifstream in(Host(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Reads through the handle until a read returns 0 bytes. With the 7-byte buffer, kContent's 26
// bytes arrive as 7, 7, 7 and 5, then 0 ends the loop. A failed read returns a marker string, so
// the comparison that follows fails with a visible value.
std::string ReadAll(File& file) {
    std::string content;
    char buffer[7];  // smaller than the content, so that reads continue
    // read starts at 1 only so the loop is entered.
    for (DWORD read = 1; read > 0;) {
        if (file.Read(buffer, sizeof buffer, read) != plat::ERROR_SUCCESS) return "<read failed>";
        content.append(buffer, read);
    }
    return content;
}

// Opens the path and returns only Open's error; the tests use it to ask whether an open would pass
// the current share checks.
WinError OpenAndClose(std::u16string_view path, DWORD access, DWORD share,
                      DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
    File file;
    return file.Open(path, access, share, disposition, flags);
}

// Reads one byte from `fd`, waiting at most kPatienceMs.
std::optional<char> ReadByte(int fd) {
    // nullopt on timeout, end of file or error.
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, kPatienceMs) != 1 || read(fd, &c, 1) != 1) return std::nullopt;
    return c;
}

enum class Where { kThisProcess, kOtherProcess };

const char* NameOf(Where where) {
    return where == Where::kThisProcess ? "holder in this process" : "holder in another process";
}

// A handle held open, by this process or by a forked child, until the test lets it go. The
// child reports its open's result through a pipe and closes the handle when told to, staying
// alive until its command pipe closes.
class Holder {
public:
    // In this process the handle lives in file_. Otherwise a child opens the file, writes the
    // WinError to fromChild, closes the handle once per command byte (acknowledging each with
    // 'c'), and exits when its command pipe reaches end of file. If the pipes cannot be made, or
    // the child does not report within kPatienceMs, opened_ stays or becomes ERROR_GEN_FAILURE,
    // which fails the caller's ASSERT.
    Holder(Where where, std::u16string_view path, DWORD access, DWORD share, DWORD flags = 0) {
        if (where == Where::kThisProcess) {
            opened_ = file_.Open(path, access, share, OPEN_EXISTING, flags);
            return;
        }
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child drops its copy of the command pipe's write end. Otherwise its read would
            // never see end of file when the parent closes that end, and it would not exit on its
            // own.
            close(toChild[1]);
            close(fromChild[0]);
            File file;
            const WinError e = file.Open(path, access, share, OPEN_EXISTING, flags);
            // _exit rather than exit, so the child runs none of the parent's atexit handlers and
            // does not flush stdio buffers copied from it.
            if (write(fromChild[1], &e, sizeof e) != sizeof e) _exit(1);
            char command = 0;
            while (read(toChild[0], &command, 1) == 1) {
                // A second command closes an already closed File and is acknowledged all the same.
                file.Close();
                if (write(fromChild[1], "c", 1) != 1) _exit(1);
            }
            _exit(0);
        }
        // Closing the parent's copy of the child's write end means a child that dies before
        // reporting shows up as end of file, and the read below falls short.
        close(toChild[0]);
        close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        pollfd p{fromChild_, POLLIN, 0};
        if (poll(&p, 1, kPatienceMs) != 1 ||
            read(fromChild_, &opened_, sizeof opened_) != static_cast<ssize_t>(sizeof opened_))
            opened_ = plat::ERROR_GEN_FAILURE;
    }

    // Kills and reaps any child, so no process outlives the Holder with the file still open.
    ~Holder() { EndProcess(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    WinError opened() const { return opened_; }

    // The handle is closed; a child process lives on.
    void CloseHandle() {
        // pid_ is not positive for a holder in this process, and also when fork failed.
        if (pid_ <= 0) {
            file_.Close();
            return;
        }
        // Waiting for the child's 'c' ensures the close has really happened before the test checks
        // what the released handle allows.
        ASSERT_EQ(write(toChild_, "c", 1), 1);
        ASSERT_EQ(ReadByte(fromChild_), 'c');
    }

    // A child process dies without closing anything; in this process the handle is closed.
    void EndProcess() {
        // Closing file_ on every call lets the destructor call this again after an explicit
        // EndProcess; pid_ is -1 by then, so only the close repeats.
        file_.Close();
        if (pid_ <= 0) return;
        // SIGKILL gives the child no chance to close its handle, so the test sees whether a handle
        // held by a dead process is released.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(toChild_);
        close(fromChild_);
        pid_ = -1;
    }

private:
    File file_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    // Failure by default, so any path that never completes an open reports failure.
    WinError opened_ = plat::ERROR_GEN_FAILURE;
};

class FsShareTest : public testing::Test {
protected:
    // machine_ is built before SetUp runs, so C: exists when the folder is created.
    void SetUp() override {
        ASSERT_EQ(CreateDirectory(kFolder), plat::ERROR_SUCCESS);
        WriteHost(kFile, kContent);
    }

    TempMachine machine_;
};

// The first handle's access and share, the second open's access and share, and the error the
// second open must give (0 for success).
struct SharingCase {
    const char* name;
    DWORD firstAccess;
    DWORD firstShare;
    DWORD secondAccess;
    DWORD secondShare;
    WinError expected;
};

// The rule these rows show: the second open fails when either handle's share mode leaves out a
// kind of access the other asked for, checked in both directions. FILE_APPEND_DATA counts as
// writing, FILE_EXECUTE as reading, and GENERIC_ALL includes delete. Attribute-only, SYNCHRONIZE
// and security rights neither collide nor get refused. For example, a reader sharing only read
// makes a writer's open fail, while the same reader also sharing write lets it in.
const SharingCase kSharingCases[] = {
    {"readers sharing read", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, 0},
    {"writer meets a reader not sharing write", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE,
     kShareReadWrite, plat::ERROR_SHARING_VIOLATION},
    {"writer meets a reader sharing write", GENERIC_READ, kShareReadWrite, GENERIC_WRITE,
     kShareReadWrite, 0},
    {"reader not sharing write meets a writer", GENERIC_WRITE, kShareReadWrite, GENERIC_READ,
     FILE_SHARE_READ, plat::ERROR_SHARING_VIOLATION},
    {"reader sharing write meets a writer", GENERIC_WRITE, kShareReadWrite, GENERIC_READ,
     kShareReadWrite, 0},
    {"reader meets a writer not sharing read", GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_READ,
     kShareAll, plat::ERROR_SHARING_VIOLATION},
    {"anything meets a handle sharing nothing", GENERIC_READ, 0, GENERIC_READ, kShareAll,
     plat::ERROR_SHARING_VIOLATION},
    {"reader not sharing read meets a reader", GENERIC_READ, kShareAll, GENERIC_READ,
     FILE_SHARE_WRITE | FILE_SHARE_DELETE, plat::ERROR_SHARING_VIOLATION},
    {"delete meets a handle not sharing delete", GENERIC_READ, kShareReadWrite, DELETE, kShareAll,
     plat::ERROR_SHARING_VIOLATION},
    {"delete meets a handle sharing delete", GENERIC_READ, kShareAll, DELETE, kShareAll, 0},
    {"handle not sharing delete meets a deleter", DELETE, kShareAll, GENERIC_READ, kShareReadWrite,
     plat::ERROR_SHARING_VIOLATION},
    {"handle sharing delete meets a deleter", DELETE, kShareAll, GENERIC_READ, kShareAll, 0},
    {"appending is writing", FILE_APPEND_DATA, kShareAll, GENERIC_READ,
     FILE_SHARE_READ | FILE_SHARE_DELETE, plat::ERROR_SHARING_VIOLATION},
    {"executing is reading", FILE_EXECUTE, kShareAll, GENERIC_READ,
     FILE_SHARE_WRITE | FILE_SHARE_DELETE, plat::ERROR_SHARING_VIOLATION},
    {"all access holds delete", GENERIC_ALL, kShareReadWrite, DELETE, kShareAll,
     plat::ERROR_SHARING_VIOLATION},
    {"attributes only pass an exclusive holder", GENERIC_READ | GENERIC_WRITE | DELETE, 0,
     FILE_READ_ATTRIBUTES, 0, 0},
    {"an attributes-only holder refuses nothing", FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0,
     GENERIC_READ | GENERIC_WRITE | DELETE, 0, 0},
    {"security rights are no data access", READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0,
     GENERIC_READ | GENERIC_WRITE, 0, 0},
};

TEST_F(FsShareTest, ASecondOpenMeetsTheShareModeOfAnOpenHandleOfAnyProcess) {
    for (const Where where : {Where::kThisProcess, Where::kOtherProcess}) {
        for (const SharingCase& c : kSharingCases) {
            SCOPED_TRACE(std::string(NameOf(where)) + ": " + c.name);
            Holder first(where, kFile, c.firstAccess, c.firstShare);
            ASSERT_EQ(first.opened(), plat::ERROR_SUCCESS);

            File second;
            // The same outcome must come back as the return value, through GetLastError, and in
            // IsOpen.
            EXPECT_EQ(second.Open(kFile, c.secondAccess, c.secondShare, OPEN_EXISTING), c.expected);
            EXPECT_EQ(plat::GetLastError(), c.expected);
            EXPECT_EQ(second.IsOpen(), c.expected == plat::ERROR_SUCCESS);
            second.Close();

            // The refusal came from the first handle alone.
            first.CloseHandle();
            EXPECT_EQ(OpenAndClose(kFile, c.secondAccess, c.secondShare), plat::ERROR_SUCCESS);
        }
    }
}

TEST_F(FsShareTest, ReadsAndWritesGoOnWhileDeleteAndMoveAreRefused) {
    // The way a service keeps its own program files: read and write sharing, no delete.
    Holder holder(Where::kOtherProcess, kFile, GENERIC_READ, kShareReadWrite);
    ASSERT_EQ(holder.opened(), plat::ERROR_SUCCESS);

    File reader;
    // This reader shares read and write, and the holder asked only for read, so both sides allow
    // it.
    ASSERT_EQ(reader.Open(kFile, GENERIC_READ, kShareReadWrite, OPEN_EXISTING), 0u);
    EXPECT_EQ(ReadAll(reader), kContent);

    File writer;
    ASSERT_EQ(writer.Open(kFile, GENERIC_READ | GENERIC_WRITE, kShareReadWrite, OPEN_EXISTING), 0u);
    DWORD written = 0;
    // The writer's position starts at 0, so "C" overwrites the first letter, as ReadHost shows.
    ASSERT_EQ(writer.Write("C", 1, written), 0u);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(ReadHost(kFile), "Content of the shared file");

    // Delete and move both need delete access, which the holder does not share.
    EXPECT_EQ(DeleteFile(kFile), plat::ERROR_SHARING_VIOLATION);
    EXPECT_EQ(MoveFile(kFile, kOther), plat::ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(FileExists(kFile));
    EXPECT_FALSE(FileExists(kOther));
}

TEST_F(FsShareTest, DeleteAndMoveSucceedOnceTheHandleIsClosedOrItsProcessIsGone) {
    struct Case {
        const char* name;
        Where where;
        bool killProcess;
    };
    const Case cases[] = {
        {"handle of this process closed", Where::kThisProcess, false},
        {"handle of another process closed", Where::kOtherProcess, false},
        {"other process killed with the handle open", Where::kOtherProcess, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten each iteration because the previous case moved the file away and deleted it.
        WriteHost(kFile, kContent);
        Holder holder(c.where, kFile, GENERIC_READ, kShareReadWrite);
        ASSERT_EQ(holder.opened(), plat::ERROR_SUCCESS);
        EXPECT_EQ(DeleteFile(kFile), plat::ERROR_SHARING_VIOLATION);
        EXPECT_EQ(MoveFileEx(kFile, kOther, MOVEFILE_REPLACE_EXISTING),
                  plat::ERROR_SHARING_VIOLATION);
        EXPECT_EQ(ReadHost(kFile), kContent);

        if (c.killProcess)
            holder.EndProcess();
        else
            holder.CloseHandle();
        // Moving and then deleting the target leaves C:\shared as SetUp left it, apart from kFile,
        // which the next iteration writes again.
        EXPECT_EQ(MoveFile(kFile, kOther), plat::ERROR_SUCCESS);
        EXPECT_EQ(ReadHost(kOther), kContent);
        EXPECT_EQ(DeleteFile(kOther), plat::ERROR_SUCCESS);
        EXPECT_FALSE(FileExists(kOther));
    }
}

TEST_F(FsShareTest, AHandleSharingDeleteLetsTheFileGoAndKeepsReadingIt) {
    File holder;
    ASSERT_EQ(holder.Open(kFile, GENERIC_READ, kShareAll, OPEN_EXISTING), 0u);
    // The name goes away at once, yet the open handle still reads the full old content.
    EXPECT_EQ(DeleteFile(kFile), plat::ERROR_SUCCESS);
    EXPECT_FALSE(FileExists(kFile));
    EXPECT_EQ(ReadAll(holder), kContent);
}

TEST_F(FsShareTest, FoldersAndVolumeRootsOpenWithBackupSemanticsAndHoldTheirShareMode) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all.
    EXPECT_EQ(OpenAndClose(kFolder, GENERIC_READ, kShareAll), plat::ERROR_ACCESS_DENIED);
    for (const Where where : {Where::kThisProcess, Where::kOtherProcess}) {
        SCOPED_TRACE(NameOf(where));
        Holder folder(where, kFolder, GENERIC_READ, kShareReadWrite, FILE_FLAG_BACKUP_SEMANTICS);
        ASSERT_EQ(folder.opened(), plat::ERROR_SUCCESS);
        // The folder handle shares only read and write, so renaming the folder or opening it for
        // DELETE is refused.
        EXPECT_EQ(MoveFile(kFolder, u"C:\\moved"), plat::ERROR_SHARING_VIOLATION);
        EXPECT_EQ(
            OpenAndClose(kFolder, DELETE, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS),
            plat::ERROR_SHARING_VIOLATION);
        // What lies in the folder is not held.
        EXPECT_EQ(OpenAndClose(kFile, GENERIC_READ | DELETE, 0), plat::ERROR_SUCCESS);

        // A root handle sharing nothing refuses every other open of C:\, even one that shares
        // everything.
        Holder root(where, u"C:\\", READ_CONTROL | FILE_READ_DATA, 0, FILE_FLAG_BACKUP_SEMANTICS);
        ASSERT_EQ(root.opened(), plat::ERROR_SUCCESS);
        EXPECT_EQ(OpenAndClose(u"C:\\", GENERIC_READ, kShareAll, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS),
                  plat::ERROR_SHARING_VIOLATION);
        root.CloseHandle();

        folder.CloseHandle();
        // Moving it back leaves kFolder in place for the next iteration and for the checks after
        // the loop.
        ASSERT_EQ(MoveFile(kFolder, u"C:\\moved"), plat::ERROR_SUCCESS);
        ASSERT_EQ(MoveFile(u"C:\\moved", kFolder), plat::ERROR_SUCCESS);
    }
    File folder;
    ASSERT_EQ(
        folder.Open(kFolder, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS),
        0u);
    char byte;
    DWORD read = 0;
    // A folder handle opens, but reading data from it fails, and DeleteFile refuses a folder
    // outright.
    EXPECT_EQ(folder.Read(&byte, 1, read), plat::ERROR_INVALID_FUNCTION);
    EXPECT_EQ(DeleteFile(kFolder), plat::ERROR_ACCESS_DENIED);
}

TEST_F(FsShareTest, CreationDispositionsAndOpenErrors) {
    // A FIFO made directly on the host. Opening one for reading on the host can block until a
    // writer appears, so the case checks that Open returns ERROR_NOT_SUPPORTED instead.
    ASSERT_EQ(mkfifo(Host(u"C:\\shared\\fifo").c_str(), 0666), 0);
    const std::u16string missing = u"C:\\shared\\new.bin";
    struct Case {
        const char* name;
        std::u16string path;
        DWORD access;
        DWORD disposition;
        DWORD flags;
        WinError expected;
        WinError lastError;                    // after a successful open
        std::optional<std::string> afterward;  // the file's content then; null: no file
    };
    const std::string old = kContent;
    // lastError is ERROR_ALREADY_EXISTS only where CREATE_ALWAYS or OPEN_ALWAYS succeed on a file
    // that was there. TRUNCATE_EXISTING without write access, a disposition of 0 and the value 6
    // are all rejected as invalid parameters, leaving the file untouched.
    const Case cases[] = {
        {"open an existing file", kFile, GENERIC_READ, OPEN_EXISTING, 0, 0, 0, old},
        {"open a missing file", missing, GENERIC_READ, OPEN_EXISTING, 0, plat::ERROR_FILE_NOT_FOUND,
         0, std::nullopt},
        {"open in a missing folder", u"C:\\none\\a.bin", GENERIC_READ, OPEN_EXISTING, 0,
         plat::ERROR_PATH_NOT_FOUND, 0, std::nullopt},
        {"open on an unmapped drive", u"Q:\\a.bin", GENERIC_READ, OPEN_EXISTING, 0,
         plat::ERROR_PATH_NOT_FOUND, 0, std::nullopt},
        {"create new over a file", kFile, GENERIC_WRITE, CREATE_NEW, 0, plat::ERROR_FILE_EXISTS, 0,
         old},
        {"create new", missing, GENERIC_WRITE, CREATE_NEW, 0, 0, 0, ""},
        {"create always over a file", kFile, GENERIC_WRITE, CREATE_ALWAYS, 0, 0,
         plat::ERROR_ALREADY_EXISTS, ""},
        {"create always", missing, GENERIC_WRITE, CREATE_ALWAYS, 0, 0, 0, ""},
        {"open always a file", kFile, GENERIC_READ, OPEN_ALWAYS, 0, 0, plat::ERROR_ALREADY_EXISTS,
         old},
        {"open always", missing, GENERIC_READ, OPEN_ALWAYS, 0, 0, 0, ""},
        {"truncate existing", kFile, GENERIC_WRITE, TRUNCATE_EXISTING, 0, 0, 0, ""},
        {"truncate a missing file", missing, GENERIC_WRITE, TRUNCATE_EXISTING, 0,
         plat::ERROR_FILE_NOT_FOUND, 0, std::nullopt},
        {"truncate without write access", kFile, GENERIC_READ, TRUNCATE_EXISTING, 0,
         plat::ERROR_INVALID_PARAMETER, 0, old},
        {"no disposition", kFile, GENERIC_READ, 0, 0, plat::ERROR_INVALID_PARAMETER, 0, old},
        {"unknown disposition", kFile, GENERIC_READ, 6, 0, plat::ERROR_INVALID_PARAMETER, 0, old},
        {"a folder for writing", kFolder, GENERIC_WRITE, OPEN_EXISTING, 0,
         plat::ERROR_ACCESS_DENIED, 0, std::nullopt},
        {"a folder created always", kFolder, GENERIC_WRITE, CREATE_ALWAYS,
         FILE_FLAG_BACKUP_SEMANTICS, plat::ERROR_ACCESS_DENIED, 0, std::nullopt},
        {"a FIFO does not hold the caller", u"C:\\shared\\fifo", GENERIC_READ, OPEN_EXISTING, 0,
         plat::ERROR_NOT_SUPPORTED, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with kFile holding kContent and no new.bin.
        WriteHost(kFile, kContent);
        stdfs::remove(Host(missing));
        File file;
        EXPECT_EQ(file.Open(c.path, c.access, kShareAll, c.disposition, c.flags), c.expected);
        // On failure GetLastError repeats the returned error; on success it carries the case's
        // lastError.
        EXPECT_EQ(plat::GetLastError(), c.expected ? c.expected : c.lastError);
        EXPECT_EQ(file.IsOpen(), c.expected == plat::ERROR_SUCCESS);
        file.Close();
        const auto host = plat::paths::ToHost(c.path);
        // Content is only compared when ToHost yields a path that is neither a folder nor the
        // FIFO, since ReadHost cannot read those as files.
        if (host && !stdfs::is_directory(*host) && !stdfs::is_fifo(*host)) {
            EXPECT_EQ(ReadHost(c.path), c.afterward);
        }
    }
}

TEST_F(FsShareTest, NothingIsTruncatedOrCopiedOverAHandleThatDoesNotShareWrite) {
    File holder;
    // The holder shares read and delete but not write, so every attempt below to replace the
    // content is refused, and the content stays.
    ASSERT_EQ(holder.Open(kFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING),
              0u);
    EXPECT_EQ(OpenAndClose(kFile, GENERIC_WRITE, kShareAll, CREATE_ALWAYS),
              plat::ERROR_SHARING_VIOLATION);
    EXPECT_EQ(OpenAndClose(kFile, GENERIC_WRITE, kShareAll, TRUNCATE_EXISTING),
              plat::ERROR_SHARING_VIOLATION);
    WriteHost(kOther, "other");
    EXPECT_EQ(CopyFile(kOther, kFile, false), plat::ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadHost(kFile), kContent);
}

TEST_F(FsShareTest, CopyFileKeepsContentModeAndLastWriteAndHonoursShareModes) {
    const stdfs::path source = Host(kFile);
    ASSERT_EQ(chmod(source.c_str(), 0750), 0);
    // The access time is 1'600'000'000 s and the modification time 1'500'000'000 s plus
    // 123'456'700 ns. The copy must keep the modification time to the nanosecond and the mode
    // 0750.
    const timespec times[2] = {{1'600'000'000, 0}, {1'500'000'000, 123'456'700}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    ASSERT_EQ(CopyFile(kFile, kOther, true), plat::ERROR_SUCCESS);
    struct stat copied;
    ASSERT_EQ(stat(Host(kOther).c_str(), &copied), 0);
    EXPECT_EQ(ReadHost(kOther), kContent);
    EXPECT_EQ(copied.st_mode & 07777, 0750u);
    EXPECT_EQ(copied.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(copied.st_mtim.tv_nsec, times[1].tv_nsec);

    // With the fail-if-exists flag true, an existing target gives ERROR_FILE_EXISTS.
    EXPECT_EQ(CopyFile(kFile, kOther, true), plat::ERROR_FILE_EXISTS);
    // Onto itself: the source's own handle refuses the target's write.
    EXPECT_EQ(CopyFile(kFile, kFile, false), plat::ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadHost(kFile), kContent);

    File writer;
    // The source's writer shares only write, so CopyFile cannot open the source for reading, and
    // it must not leave an empty target behind.
    ASSERT_EQ(writer.Open(kFile, GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING), 0u);
    EXPECT_EQ(CopyFile(kFile, u"C:\\shared\\third.bin", false), plat::ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(FileExists(u"C:\\shared\\third.bin"));
}

TEST_F(FsShareTest, MoveFileExTargetsAndErrors) {
    struct Case {
        const char* name;
        DWORD flags;
        DWORD targetHolderShare;  // a handle on an existing target; kNoHolder: none
        bool targetIsFolder;
        WinError expected;
    };
    // No share mode is all ones, so this value can mark a case without a target holder.
    constexpr DWORD kNoHolder = ~0u;
    // Replacing a target held without delete sharing fails with ERROR_ACCESS_DENIED rather than a
    // sharing violation, and so does a folder as the target. A flag bit outside those the cases
    // name is rejected.
    const Case cases[] = {
        {"existing target", 0, kNoHolder, false, plat::ERROR_ALREADY_EXISTS},
        {"existing target replaced", MOVEFILE_REPLACE_EXISTING, kNoHolder, false, 0},
        {"target held without delete sharing", MOVEFILE_REPLACE_EXISTING, kShareReadWrite, false,
         plat::ERROR_ACCESS_DENIED},
        {"target held with delete sharing", MOVEFILE_REPLACE_EXISTING, kShareAll, false, 0},
        {"folder as target", MOVEFILE_REPLACE_EXISTING, kNoHolder, true, plat::ERROR_ACCESS_DENIED},
        {"unknown flag", MOVEFILE_REPLACE_EXISTING | 4, kNoHolder, false,
         plat::ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteHost(kFile, kContent);
        // remove_all because the folder case leaves kOther as a directory.
        stdfs::remove_all(Host(kOther));
        if (c.targetIsFolder) {
            ASSERT_EQ(CreateDirectory(kOther), 0u);
        } else {
            WriteHost(kOther, "old target");
        }
        File holder;
        if (c.targetHolderShare != kNoHolder) {
            ASSERT_EQ(holder.Open(kOther, GENERIC_READ, c.targetHolderShare, OPEN_EXISTING), 0u);
        }

        EXPECT_EQ(MoveFileEx(kFile, kOther, c.flags), c.expected);
        if (c.expected == plat::ERROR_SUCCESS) {
            EXPECT_FALSE(FileExists(kFile));
            EXPECT_EQ(ReadHost(kOther), kContent);
        } else {
            EXPECT_EQ(ReadHost(kFile), kContent);
            // A folder target cannot be read as a file, so its content is not compared.
            if (!c.targetIsFolder) {
                EXPECT_EQ(ReadHost(kOther), "old target");
            }
        }
    }
    // By here kOther holds "old target" from the last case. A missing source gives
    // ERROR_FILE_NOT_FOUND, while a missing folder or an unmapped drive gives
    // ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(MoveFile(u"C:\\shared\\none.bin", kOther), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(MoveFile(kOther, u"C:\\none\\a.bin"), plat::ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(MoveFile(kOther, u"Q:\\a.bin"), plat::ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DeleteFile(u"C:\\shared\\none.bin"), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DeleteFile(u"C:\\none\\a.bin"), plat::ERROR_PATH_NOT_FOUND);
}

TEST_F(FsShareTest, MovingToAnotherHostFileSystemCopiesOnlyWhenAllowed) {
    // mkdtemp on /dev/shm to get a folder whose st_dev differs from the machine's; the test is
    // skipped when there is none.
    char pattern[] = "/dev/shm/wl-fs-XXXXXX";
    if (!mkdtemp(pattern)) GTEST_SKIP() << "no /dev/shm";
    const stdfs::path otherFs = pattern;
    struct stat a, b;
    ASSERT_EQ(stat(otherFs.c_str(), &a), 0);
    ASSERT_EQ(stat(Host(kFolder).c_str(), &b), 0);
    if (a.st_dev == b.st_dev) {
        stdfs::remove_all(otherFs);
        GTEST_SKIP() << "/dev/shm and the temporary folder are one file system";
    }
    // A symlink named r: in the machine root's dosdevices folder makes R: a drive that points at
    // the other file system.
    stdfs::create_directory_symlink(otherFs, machine_.root() / "dosdevices" / "r:");
    const std::u16string target = u"R:\\moved.bin";

    // With no flags a move across file systems is refused. MoveFile at the end of the test copies
    // across instead.
    EXPECT_EQ(MoveFileEx(kFile, target, 0), plat::ERROR_NOT_SAME_DEVICE);
    {
        File holder;
        ASSERT_EQ(holder.Open(kFile, GENERIC_READ, kShareReadWrite, OPEN_EXISTING), 0u);
        // The copying move is still refused while a handle without delete sharing is open, and
        // nothing is left at the target.
        EXPECT_EQ(MoveFile(kFile, target), plat::ERROR_SHARING_VIOLATION);
    }
    EXPECT_FALSE(FileExists(target));
    // Folders are not carried across file systems even by MoveFile.
    EXPECT_EQ(MoveFile(kFolder, u"R:\\folder"), plat::ERROR_NOT_SAME_DEVICE);
    EXPECT_EQ(MoveFile(kFile, target), plat::ERROR_SUCCESS);
    EXPECT_FALSE(FileExists(kFile));
    EXPECT_EQ(ReadHost(target), kContent);
    stdfs::remove_all(otherFs);
}

TEST_F(FsShareTest, HandleAccessDecidesWhatItMayDo) {
    File writer;
    // CREATE_ALWAYS empties the file before "abc" is written.
    ASSERT_EQ(writer.Open(kFile, GENERIC_WRITE, kShareAll, CREATE_ALWAYS), 0u);
    DWORD done = 0;
    ASSERT_EQ(writer.Write("abc", 3, done), 0u);
    char buffer[8];
    EXPECT_EQ(writer.Read(buffer, sizeof buffer, done), plat::ERROR_ACCESS_DENIED);
    std::int64_t size = -1;
    ASSERT_EQ(writer.GetFileSizeEx(size), 0u);
    EXPECT_EQ(size, 3);

    File appender;
    ASSERT_EQ(appender.Open(kFile, FILE_APPEND_DATA, kShareAll, OPEN_EXISTING), 0u);
    ASSERT_EQ(appender.Write("de", 2, done), 0u);
    // After the appender adds "de" the file reads "abcde". The writer's position is still 3, so
    // its "X" replaces the "d", giving "abcXe".
    ASSERT_EQ(writer.Write("X", 1, done), 0u);  // at the writer's own position

    File reader;
    ASSERT_EQ(reader.Open(kFile, FILE_READ_DATA, kShareAll, OPEN_EXISTING), 0u);
    EXPECT_EQ(ReadAll(reader), "abcXe");
    // A handle with only FILE_READ_DATA can neither write nor read the file times.
    EXPECT_EQ(reader.Write("z", 1, done), plat::ERROR_ACCESS_DENIED);
    plat::time::FILETIME lastWrite;
    EXPECT_EQ(reader.GetFileTime(nullptr, nullptr, &lastWrite), plat::ERROR_ACCESS_DENIED);

    File closed;
    // A File that was never opened answers every call with ERROR_INVALID_HANDLE.
    EXPECT_EQ(closed.Read(buffer, sizeof buffer, done), plat::ERROR_INVALID_HANDLE);
    EXPECT_EQ(closed.GetFileSizeEx(size), plat::ERROR_INVALID_HANDLE);
}

TEST_F(FsShareTest, TimesAndAttributesComeFromTheHostFile) {
    const stdfs::path host = Host(kFile);
    const timespec times[2] = {{1'400'000'000, 5'000'000}, {1'500'000'000, 123'456'700}};
    ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
    // Host time to FILETIME ticks: seconds times 10'000'000, plus nanoseconds divided by 100, plus
    // the epoch offset. 123'456'700 ns gives 1'234'567 ticks.
    auto ticks = [](const timespec& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 10'000'000 + t.tv_nsec / 100 +
               kUnixEpochTicks;
    };

    File file;
    ASSERT_EQ(file.Open(kFile, GENERIC_READ, kShareAll, OPEN_EXISTING), 0u);
    plat::time::FILETIME lastAccess, lastWrite;
    ASSERT_EQ(file.GetFileTime(nullptr, &lastAccess, &lastWrite), 0u);
    EXPECT_EQ(plat::time::ToUint64(lastWrite), ticks(times[1]));
    EXPECT_EQ(plat::time::ToUint64(lastAccess), ticks(times[0]));

    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_EQ(GetFileAttributesEx(kFile, data), 0u);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(plat::time::ToUint64(data.ftLastWriteTime), ticks(times[1]));
    // Only bounded from above: the creation time may be no later than one second from now.
    EXPECT_LE(plat::time::ToUint64(data.ftCreationTime), ticks(timespec{time(nullptr) + 1, 0}));
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.nFileSizeLow, sizeof kContent - 1);

    // (5 << 32) + 7 bytes split into nFileSizeHigh 5 and nFileSizeLow 7; the file is sparse, so no
    // disk space is used.
    ASSERT_EQ(truncate(host.c_str(), (std::int64_t{5} << 32) + 7), 0);  // sparse
    // Removing every write bit adds FILE_ATTRIBUTE_READONLY to FILE_ATTRIBUTE_ARCHIVE.
    ASSERT_EQ(chmod(host.c_str(), 0444), 0);
    ASSERT_EQ(GetFileAttributesEx(kFile, data), 0u);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(data.nFileSizeHigh, 5u);
    EXPECT_EQ(data.nFileSizeLow, 7u);

    ASSERT_EQ(GetFileAttributesEx(kFolder, data), 0u);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesEx(u"C:\\shared\\none", data), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesEx(u"C:\\none\\a", data), plat::ERROR_PATH_NOT_FOUND);
}

// Exclusive opens racing from several processes, each with several threads: at no moment may
// two of them hold the file.
TEST_F(FsShareTest, ExclusiveOpensNeverOverlapAcrossProcessesAndThreads) {
    // Placed in anonymous MAP_SHARED memory, so the forked children and this process's threads
    // update the same counters.
    struct Shared {
        std::atomic<int> inside;
        std::atomic<int> overlaps;
        std::atomic<int> successes;
        std::atomic<int> otherErrors;
    };
    void* memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* shared = new (memory) Shared{};
    auto work = [shared] {
        for (int i = 0; i < 10000; ++i) {
            File file;
            const WinError e = file.Open(kFile, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
            if (e == plat::ERROR_SUCCESS) {
                // If anyone else was already inside when this open succeeded, two exclusive
                // handles coexist, and that counts as an overlap.
                if (shared->inside.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
                shared->successes.fetch_add(1);
                std::this_thread::yield();
                shared->inside.fetch_sub(1);
            } else if (e != plat::ERROR_SHARING_VIOLATION) {
                shared->otherErrors.fetch_add(1);
            }
        }
    };
    // Children first, while this process has no other thread.
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        // A child forked while another thread held a lock would inherit that lock held, with no
        // thread left to release it.
        const pid_t pid = fork();
        if (pid == 0) {
            work();
            _exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
    for (const pid_t pid : children) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Each child must run its loop to the end and exit with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_EQ(shared->otherErrors.load(), 0);
    // At least one open must have succeeded, or the zero overlap count would prove nothing.
    EXPECT_GT(shared->successes.load(), 0);
    munmap(memory, sizeof(Shared));
}

}  // namespace
