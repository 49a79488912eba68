/*
 * Checks the pure translation between POSIX requests and Windows-style create requests, and the
 * reverse mapping of NTSTATUS results to errno values. Each test is a table of cases run through
 * IntentOfOpen, the IntentOf helpers for operations without an open, or ErrnoOfStatus.
 * SCOPED_TRACE names the row that fails. Nothing is mounted: the functions are called directly, so
 * these tests run even where /dev/fuse is missing.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "kavservicedll/kavfilter/sys/fuse/OpenTranslation.h"
#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {
namespace {

// The access every open with read in its access mode is expected to carry: data, attributes and
// extended attributes for reading, plus READ_CONTROL and SYNCHRONIZE.
constexpr std::uint32_t kRead =
    READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
// FILE_READ_ATTRIBUTES is part of the write set as well, so even an O_WRONLY open asks to read
// attributes.
constexpr std::uint32_t kWrite = READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES |
                                 FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE |
                                 FILE_READ_ATTRIBUTES;
// An O_APPEND open keeps every write bit except FILE_WRITE_DATA, so it differs from a plain write
// only in that one bit and still carries FILE_APPEND_DATA.
constexpr std::uint32_t kAppend = kWrite & ~FILE_WRITE_DATA;

// createCall says whether the request arrived as a create operation rather than a plain open. The
// row "create call without O_CREAT left" shows that this flag alone turns FILE_OPEN into
// FILE_OPEN_IF.
struct OpenCase {
    const char* what;
    int flags;
    bool createCall;
    CreateIntent expected;
};

TEST(OpenTranslation, OpenFlagsBecomeTheWindowsCreateRequest) {
    // The rows with kLargeFile expect the same intent as the rows without it, so the translation
    // must ignore this bit, as it must ignore O_NONBLOCK, O_CLOEXEC and O_NOFOLLOW.
    constexpr int kLargeFile = 0100000;  // set by the kernel on every 64-bit open
    // The expected dispositions are as follows. O_CREAT|O_EXCL gives FILE_CREATE, even with
    // O_TRUNC. O_CREAT|O_TRUNC gives FILE_OVERWRITE_IF, O_CREAT alone gives FILE_OPEN_IF, O_TRUNC
    // alone gives FILE_OVERWRITE, and anything else gives FILE_OPEN. O_DIRECTORY swaps
    // FILE_NON_DIRECTORY_FILE for FILE_DIRECTORY_FILE. O_ACCMODE, with both access bits set,
    // counts as read and write.
    const OpenCase cases[] = {
        {"read", O_RDONLY, false, {kRead, FILE_OPEN, FILE_NON_DIRECTORY_FILE}},
        {"read, kernel bits",
         O_RDONLY | kLargeFile | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW,
         false,
         {kRead, FILE_OPEN, FILE_NON_DIRECTORY_FILE}},
        {"write", O_WRONLY, false, {kWrite, FILE_OPEN, FILE_NON_DIRECTORY_FILE}},
        {"read and write", O_RDWR, false, {kRead | kWrite, FILE_OPEN, FILE_NON_DIRECTORY_FILE}},
        {"invalid access mode counts as both",
         O_ACCMODE,
         false,
         {kRead | kWrite, FILE_OPEN, FILE_NON_DIRECTORY_FILE}},
        {"append", O_WRONLY | O_APPEND, false, {kAppend, FILE_OPEN, FILE_NON_DIRECTORY_FILE}},
        {"read and append",
         O_RDWR | O_APPEND,
         false,
         {kRead | kAppend, FILE_OPEN, FILE_NON_DIRECTORY_FILE}},
        {"truncate", O_WRONLY | O_TRUNC, false, {kWrite, FILE_OVERWRITE, FILE_NON_DIRECTORY_FILE}},
        {"open or create",
         O_WRONLY | O_CREAT,
         false,
         {kWrite, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE}},
        {"create call without O_CREAT left",
         O_WRONLY,
         true,
         {kWrite, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE}},
        {"create new",
         O_WRONLY | O_CREAT | O_EXCL,
         true,
         {kWrite, FILE_CREATE, FILE_NON_DIRECTORY_FILE}},
        {"create or truncate",
         O_WRONLY | O_CREAT | O_TRUNC | kLargeFile,
         true,
         {kWrite, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE}},
        {"append, creating",
         O_WRONLY | O_CREAT | O_APPEND,
         true,
         {kAppend, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE}},
        {"exclusive wins over truncate",
         O_RDWR | O_CREAT | O_EXCL | O_TRUNC,
         true,
         {kRead | kWrite, FILE_CREATE, FILE_NON_DIRECTORY_FILE}},
        {"directory", O_RDONLY | O_DIRECTORY, false, {kRead, FILE_OPEN, FILE_DIRECTORY_FILE}},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        const CreateIntent intent = IntentOfOpen(c.flags, c.createCall);
        // The access is printed in hex so a differing bit can be read straight off the failure
        // message.
        EXPECT_EQ(intent.desiredAccess, c.expected.desiredAccess)
            << std::hex << intent.desiredAccess;
        EXPECT_EQ(intent.disposition, c.expected.disposition);
        EXPECT_EQ(intent.options, c.expected.options);
    }
}

TEST(OpenTranslation, OperationsWithoutAnOpen) {
    // Each actual intent is computed when the table is initialised, before the loop runs. The
    // chmod and truncate rows expect options of 0, so an attribute change applies to files and
    // directories alike. Only truncate adds FILE_WRITE_DATA.
    const struct {
        const char* what;
        CreateIntent actual;
        CreateIntent expected;
    } cases[] = {
        {"opendir",
         IntentOfOpenDirectory(),
         {FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE}},
        {"mkdir",
         IntentOfMakeDirectory(),
         {FILE_READ_DATA | SYNCHRONIZE, FILE_CREATE, FILE_DIRECTORY_FILE}},
        {"mknod", IntentOfMakeNode(), {kWrite, FILE_CREATE, FILE_NON_DIRECTORY_FILE}},
        {"chmod",
         IntentOfAttributeChange(false),
         {FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0}},
        {"truncate",
         IntentOfAttributeChange(true),
         {FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN,
          0}},
        {"unlink",
         IntentOfDelete(false),
         {DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, FILE_NON_DIRECTORY_FILE}},
        {"rmdir",
         IntentOfDelete(true),
         {DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.actual.desiredAccess, c.expected.desiredAccess)
            << std::hex << c.actual.desiredAccess;
        EXPECT_EQ(c.actual.disposition, c.expected.disposition);
        EXPECT_EQ(c.actual.options, c.expected.options);
    }
}

// What a read-only volume refuses must stay refused through the translation: every open that
// can change data or attributes carries one of the refused access bits or dispositions.
TEST(OpenTranslation, EveryWritingOpenCarriesWhatAReadOnlyVolumeRefuses) {
    // Covers the four access modes that can write, with and without append. Each must share at
    // least one bit with kReadOnlyDeniedAccess.
    for (const int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_APPEND, O_RDWR | O_APPEND}) {
        SCOPED_TRACE(flags);
        EXPECT_NE(IntentOfOpen(flags, false).desiredAccess & kReadOnlyDeniedAccess, 0u);
    }
    // A plain read must share no bit with kReadOnlyDeniedAccess, or a read-only volume would
    // refuse ordinary reads too.
    EXPECT_EQ(IntentOfOpen(O_RDONLY, false).desiredAccess & kReadOnlyDeniedAccess, 0u);
}

// Only STATUS_SUCCESS maps to 0. STATUS_BUFFER_OVERFLOW and an error status without a row of its
// own both fall back to EIO.
TEST(OpenTranslation, RefusalsBecomeErrnoValues) {
    const struct {
        NTSTATUS status;
        int error;
    } cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_ACCESS_DENIED, EACCES},
        {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
        {STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
        {STATUS_DEVICE_NOT_CONNECTED, ENODEV},
        {STATUS_BUFFER_OVERFLOW, EIO},  // a warning is no success
        {0xC0000001, EIO},
    };
    // The status is printed in hex to identify the row that failed.
    for (const auto& c : cases) EXPECT_EQ(ErrnoOfStatus(c.status), c.error) << std::hex << c.status;
}

}  // namespace
}  // namespace kavflt
