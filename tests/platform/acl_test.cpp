// Explicit entries of access-control lists, and the DACLs of files, folders and volumes as the
// file functions honour them.
#include "platform/acl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_security.h"
#include "platform/fs.h"
#include "platform/object_security.h"
#include "platform/paths.h"
#include "platform/scm.h"
#include "platform/sim/device_sim.h"
#include "support/devices.h"
#include "support/temp_machine.h"

namespace {

using namespace plat;
using namespace plat::security;

// Well-known SID types used directly as trustees; Entry stores them in Trustee.sid and the Acl
// rows carry them in the same place.
constexpr DWORD kSystem = WinLocalSystemSid;
constexpr DWORD kAdmins = WinBuiltinAdministratorsSid;
constexpr DWORD kUsers = WinBuiltinUsersSid;
constexpr DWORD kWorld = WinWorldSid;

// Only mode, mask and SID are set; every other field keeps its default, which the by-name test
// overrides explicitly. The tests compare these structs with ==, so the defaults must match what
// GetExplicitEntriesFromAcl produces.
EXPLICIT_ACCESS Entry(ACCESS_MODE mode, DWORD mask, DWORD sid) {
    EXPLICIT_ACCESS entry;
    entry.grfAccessMode = mode;
    entry.grfAccessPermissions = mask;
    entry.Trustee.sid = sid;
    return entry;
}

// Order is kept and entries are not merged: the two Administrators allow entries come back as two
// GRANT_ACCESS entries.
TEST(ExplicitEntries, AllowEntriesReadAsGrantAndDenyEntriesAsDenyBySid) {
    const Acl acl = {{AceType::Deny, 0x4, kUsers},
                     {AceType::Allow, 0x1F, kAdmins},
                     {AceType::Allow, 0x3, kAdmins}};
    // The vector is prefilled to show that the call overwrites its output rather than appending to
    // it.
    std::vector<EXPLICIT_ACCESS> entries = {Entry(SET_ACCESS, 1, 1)};  // replaced, not added to
    ASSERT_EQ(GetExplicitEntriesFromAcl(acl, entries), ERROR_SUCCESS);
    EXPECT_EQ(entries, (std::vector<EXPLICIT_ACCESS>{Entry(DENY_ACCESS, 0x4, kUsers),
                                                     Entry(GRANT_ACCESS, 0x1F, kAdmins),
                                                     Entry(GRANT_ACCESS, 0x3, kAdmins)}));
}

// Every case merges into the same old list. Deny entries of a trustee survive SET_ACCESS and
// REVOKE_ACCESS, and only allow entries are replaced, extended or dropped.
TEST(ExplicitEntries, MergingFollowsTheAccessModeOfEachEntry) {
    const Acl old = {{AceType::Deny, 0x100, kUsers},
                     {AceType::Allow, 0x0F, kSystem},
                     {AceType::Allow, 0xF0, kAdmins},
                     {AceType::Allow, 0x0F, kAdmins}};
    struct Case {
        const char* what;
        std::vector<EXPLICIT_ACCESS> entries;
        Acl expected;
    };
    const Case cases[] = {
        {"set replaces every allow entry of the trustee and keeps its deny entries",
         {Entry(SET_ACCESS, 0x1, kAdmins), Entry(SET_ACCESS, 0x2, kUsers)},
         {{AceType::Deny, 0x100, kUsers},
          {AceType::Allow, 0x0F, kSystem},
          {AceType::Allow, 0x1, kAdmins},
          {AceType::Allow, 0x2, kUsers}}},
        {"grant adds to the trustee's first allow entry",
         {Entry(GRANT_ACCESS, 0x300, kSystem)},
         {{AceType::Deny, 0x100, kUsers},
          {AceType::Allow, 0x30F, kSystem},
          {AceType::Allow, 0xF0, kAdmins},
          {AceType::Allow, 0x0F, kAdmins}}},
        {"grant to a new trustee appends an allow entry",
         {Entry(GRANT_ACCESS, 0x1, kWorld)},
         {{AceType::Deny, 0x100, kUsers},
          {AceType::Allow, 0x0F, kSystem},
          {AceType::Allow, 0xF0, kAdmins},
          {AceType::Allow, 0x0F, kAdmins},
          {AceType::Allow, 0x1, kWorld}}},
        {"deny joins the trustee's deny entry or goes ahead of every allow entry",
         {Entry(DENY_ACCESS, 0x200, kUsers), Entry(DENY_ACCESS, 0x1, kWorld)},
         {{AceType::Deny, 0x300, kUsers},
          {AceType::Deny, 0x1, kWorld},
          {AceType::Allow, 0x0F, kSystem},
          {AceType::Allow, 0xF0, kAdmins},
          {AceType::Allow, 0x0F, kAdmins}}},
        {"revoke drops the allow entries only",
         {Entry(REVOKE_ACCESS, 0, kAdmins), Entry(REVOKE_ACCESS, 0, kUsers)},
         {{AceType::Deny, 0x100, kUsers}, {AceType::Allow, 0x0F, kSystem}}},
        {"set and grant of one trustee add up, set first",
         {Entry(SET_ACCESS, 0xE0, kAdmins), Entry(GRANT_ACCESS, 0x0F, kAdmins)},
         {{AceType::Deny, 0x100, kUsers},
          {AceType::Allow, 0x0F, kSystem},
          {AceType::Allow, 0xEF, kAdmins}}},
        {"set and grant of one trustee add up, grant first",
         {Entry(GRANT_ACCESS, 0x0F, kAdmins), Entry(SET_ACCESS, 0xE0, kAdmins)},
         {{AceType::Deny, 0x100, kUsers},
          {AceType::Allow, 0x0F, kSystem},
          {AceType::Allow, 0xEF, kAdmins}}},
        {"the old list's own entries given back grant and deny nothing new",
         {Entry(DENY_ACCESS, 0x100, kUsers), Entry(GRANT_ACCESS, 0x0F, kSystem),
          Entry(GRANT_ACCESS, 0xF0, kAdmins), Entry(GRANT_ACCESS, 0x0F, kAdmins)},
         {{AceType::Deny, 0x100, kUsers},
          {AceType::Allow, 0x0F, kSystem},
          {AceType::Allow, 0xFF, kAdmins},
          {AceType::Allow, 0x0F, kAdmins}}},
    };
    // A new empty Acl per case, so SetEntriesInAcl builds its result only from the case's entries
    // and old.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Acl merged;
        ASSERT_EQ(SetEntriesInAcl(c.entries, old, merged), ERROR_SUCCESS);
        EXPECT_EQ(merged, c.expected);
    }
}

// Each batch is refused as a whole: in the first batch a valid grant comes before the by-name
// trustee and still leaves no partial result. The third batch uses a mode outside the named ones.
TEST(ExplicitEntries, ATrusteeByNameOrAnUnknownModeIsRefusedWithoutAResult) {
    EXPLICIT_ACCESS byName = Entry(GRANT_ACCESS, 0x1, 0);
    byName.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    byName.Trustee.name = u"Administrator";
    const Acl untouched = {{AceType::Allow, 0x7, kWorld}};
    for (const auto& entries : {std::vector{Entry(GRANT_ACCESS, 0x1, kAdmins), byName},
                                std::vector{Entry(NOT_USED_ACCESS, 0x1, kAdmins)},
                                std::vector{Entry(static_cast<ACCESS_MODE>(9), 0x1, kAdmins)}}) {
        // The output starts as a non-empty list, so the check can prove that a refusal leaves it
        // untouched.
        Acl result = untouched;
        EXPECT_EQ(SetEntriesInAcl(entries, {}, result), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(result, untouched);
    }
}

// A fresh workstation with a folder on C: to work in.
class FileSecurityTest : public ::testing::Test {
protected:
    // The file holds 7 bytes ("content"), the size checked after the refused writes to show its
    // data is unchanged.
    void SetUp() override {
        ASSERT_EQ(fs::CreateDirectories(kDir), ERROR_SUCCESS);
        Write(kFile, "content");
    }

    // Writes straight to the host path with std::ofstream, not through fs::File. A DACL under test
    // therefore never blocks set-up writes, as on the read-only stick further down.
    static void Write(std::u16string_view path, const std::string& content) {
        std::ofstream(*paths::ToHost(path), std::ios::binary) << content;
    }

    // Only the open's error is returned; the handle closes at scope end. Sharing read and write
    // keeps other open handles from turning a DACL check into a sharing error.
    static WinError OpenFor(std::u16string_view path, DWORD access, DWORD flags = 0) {
        fs::File file;
        return file.Open(path, access, fs::FILE_SHARE_READ | fs::FILE_SHARE_WRITE,
                         fs::OPEN_EXISTING, flags);
    }

    // Backup semantics let the same helper open folders and volumes as well as files.
    static WinError SetDacl(std::u16string_view path, const Acl& acl) {
        fs::File file;
        if (WinError e = file.Open(path, READ_CONTROL | WRITE_DAC, 0, fs::OPEN_EXISTING,
                                   fs::FILE_FLAG_BACKUP_SEMANTICS))
            return e;
        return file.SetSecurity(acl);
    }

    // Failures are only recorded with EXPECT, so a failed read returns an empty Acl that then
    // fails the caller's comparison.
    static Acl GetDacl(std::u16string_view path) {
        fs::File file;
        Acl acl;
        EXPECT_EQ(
            file.Open(path, READ_CONTROL, 0, fs::OPEN_EXISTING, fs::FILE_FLAG_BACKUP_SEMANTICS),
            ERROR_SUCCESS);
        EXPECT_EQ(file.GetSecurity(acl), ERROR_SUCCESS);
        return acl;
    }

    // Both paths are created in SetUp; most tests start from a file that has no DACL of its own.
    static constexpr char16_t kDir[] = u"C:\\Data";
    static constexpr char16_t kFile[] = u"C:\\Data\\a.txt";
    // This process runs as an interactive administrator: a read-only list for everyone.
    const Acl readOnly_ = {{AceType::Allow, fs::FILE_GENERIC_READ | WRITE_DAC, kWorld}};
    TempMachine machine_;
};

// No DACL has been set, so the file reports the default list and even GENERIC_ALL opens.
TEST_F(FileSecurityTest, AFileWithoutADaclGrantsEveryoneEverything) {
    EXPECT_EQ(GetDacl(kFile), fs::DefaultFileAcl());
    EXPECT_EQ(OpenFor(kFile, fs::GENERIC_ALL), ERROR_SUCCESS);
}

// The handle has neither READ_CONTROL nor WRITE_DAC, so both DACL calls are denied. Asking for a
// service DACL through a file handle is rejected as an invalid handle before any rights check.
TEST_F(FileSecurityTest, ReadingAndWritingTheDaclNeedTheirRights) {
    fs::File file;
    ASSERT_EQ(file.Open(kFile, fs::FILE_READ_DATA, fs::FILE_SHARE_READ, fs::OPEN_EXISTING),
              ERROR_SUCCESS);
    Acl acl;
    EXPECT_EQ(file.GetSecurity(acl), ERROR_ACCESS_DENIED);
    EXPECT_EQ(file.SetSecurity(readOnly_), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetSecurityInfo(&file, SE_SERVICE, DACL_SECURITY_INFORMATION, acl),
              ERROR_INVALID_HANDLE);
    file.Close();
    // If the refused SetSecurity had applied the read-only list, this write open would be denied.
    EXPECT_EQ(OpenFor(kFile, fs::GENERIC_WRITE), ERROR_SUCCESS);  // nothing was written
}

TEST_F(FileSecurityTest, AnOpenAskingForWhatTheDaclRefusesIsDeniedUnderAnySpellingOfThePath) {
    ASSERT_EQ(SetDacl(kFile, readOnly_), ERROR_SUCCESS);
    // Case, forward slashes, "." and ".." all reach the same file and its DACL.
    EXPECT_EQ(GetDacl(u"c:/data/./X/../A.TXT"), readOnly_);
    struct Case {
        const char16_t* path;
        DWORD access;
        WinError expected;
    };
    const Case cases[] = {
        {kFile, fs::GENERIC_READ, ERROR_SUCCESS},
        {kFile, fs::GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {kFile, fs::FILE_APPEND_DATA, ERROR_ACCESS_DENIED},
        {kFile, DELETE, ERROR_ACCESS_DENIED},
        {u"\\\\?\\C:\\DATA\\A.txt", fs::FILE_WRITE_DATA, ERROR_ACCESS_DENIED},
        {u"C:\\Data\\b.txt", fs::GENERIC_WRITE, ERROR_FILE_NOT_FOUND},  // another file: no DACL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::paths::ToHost(c.path)->string() + " " + std::to_string(c.access));
        EXPECT_EQ(OpenFor(c.path, c.access), c.expected);
    }
    EXPECT_EQ(fs::DeleteFile(kFile), ERROR_ACCESS_DENIED);
    EXPECT_EQ(fs::MoveFile(kFile, u"C:\\Data\\moved.txt"), ERROR_ACCESS_DENIED);
    // The move was denied, so moved.txt does not exist; copying from it fails as not found and
    // a.txt is not overwritten.
    EXPECT_EQ(fs::CopyFile(u"C:\\Data\\moved.txt", kFile, false), ERROR_FILE_NOT_FOUND);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(*paths::ToHost(kFile), ec), 7u);
}

TEST_F(FileSecurityTest, TheDaclMovesWithARenameAndGoesWithADelete) {
    // DELETE is what lets the rename through while writing stays refused.
    const Acl movable = {{AceType::Allow, fs::FILE_GENERIC_READ | DELETE, kWorld}};
    ASSERT_EQ(SetDacl(kFile, movable), ERROR_SUCCESS);
    ASSERT_EQ(fs::MoveFile(kFile, u"C:\\Data\\b.txt"), ERROR_SUCCESS);
    EXPECT_EQ(OpenFor(u"C:\\Data\\b.txt", fs::GENERIC_WRITE), ERROR_ACCESS_DENIED);
    // A fresh file at the old name carries no DACL; the list left with the rename.
    Write(kFile, "new");
    EXPECT_EQ(OpenFor(kFile, fs::GENERIC_WRITE), ERROR_SUCCESS);

    // A renamed folder takes the DACLs of what is in it along.
    ASSERT_EQ(fs::MoveFile(kDir, u"C:\\Renamed"), ERROR_SUCCESS);
    EXPECT_EQ(OpenFor(u"C:\\Renamed\\b.txt", fs::GENERIC_WRITE), ERROR_ACCESS_DENIED);

    // Deleting drops the DACL, so a file recreated under the same name is writable again.
    ASSERT_EQ(fs::DeleteFile(u"C:\\Renamed\\b.txt"), ERROR_SUCCESS);
    Write(u"C:\\Renamed\\b.txt", "again");
    EXPECT_EQ(OpenFor(u"C:\\Renamed\\b.txt", fs::GENERIC_WRITE), ERROR_SUCCESS);
}

TEST_F(FileSecurityTest, AVolumeDaclGuardsEveryPathOnTheDrive) {
    // The DACL is set through the \\.\C: device path and read back through C:\, so both spellings
    // name the same volume.
    ASSERT_EQ(SetDacl(u"\\\\.\\C:", readOnly_), ERROR_SUCCESS);
    EXPECT_EQ(GetDacl(u"C:\\"), readOnly_);
    EXPECT_EQ(OpenFor(kFile, fs::GENERIC_READ), ERROR_SUCCESS);
    EXPECT_EQ(OpenFor(kFile, fs::GENERIC_WRITE), ERROR_ACCESS_DENIED);
    // Opening a folder for WRITE_DAC is allowed because readOnly_ grants WRITE_DAC.
    EXPECT_EQ(OpenFor(kDir, WRITE_DAC, fs::FILE_FLAG_BACKUP_SEMANTICS), ERROR_SUCCESS);
    fs::File created;
    EXPECT_EQ(created.Open(u"C:\\Data\\new.txt", fs::GENERIC_WRITE, 0, fs::CREATE_NEW),
              ERROR_ACCESS_DENIED);
    // A refused create leaves no file behind.
    EXPECT_FALSE(fs::FileExists(u"C:\\Data\\new.txt"));
    EXPECT_EQ(fs::CreateDirectory(u"C:\\Other"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(fs::DeleteFile(kFile), ERROR_ACCESS_DENIED);
    WinError error = ERROR_SUCCESS;
    // fopen-style "ab" needs write access, so it fails with the error reported through the
    // out-parameter, while "rb" still opens.
    EXPECT_EQ(fs::OpenStdio(kFile, "ab", &error), nullptr);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    std::FILE* reading = fs::OpenStdio(kFile, "rb", &error);
    EXPECT_NE(reading, nullptr);
    if (reading) std::fclose(reading);

    // Given back, the drive is writable again.
    ASSERT_EQ(SetDacl(u"C:\\", fs::DefaultFileAcl()), ERROR_SUCCESS);
    EXPECT_EQ(OpenFor(kFile, fs::GENERIC_WRITE), ERROR_SUCCESS);
}

// The list is bound to the stick with serial AAA111. After it is unplugged, a stick with serial
// BBB222 gets the same letter F: and none of that list.
TEST_F(FileSecurityTest, AVolumeDaclStaysWithTheVolumeAndNotWithItsLetter) {
    plat::devices::PlugOptions first;
    first.serial = "AAA111";
    first.letter = "F";
    const auto stick = PlugTemplate("usb-stick", first);
    ASSERT_EQ(stick.letters, std::vector<std::string>{"F:"});
    ASSERT_EQ(SetDacl(u"F:\\", readOnly_), ERROR_SUCCESS);
    Write(u"F:\\a.txt", "on the stick");
    EXPECT_EQ(OpenFor(u"F:\\a.txt", fs::GENERIC_WRITE), ERROR_ACCESS_DENIED);

    plat::devices::Change gone;
    std::string message;
    ASSERT_EQ(plat::devices::Unplug(stick.instanceId, gone, message), ERROR_SUCCESS) << message;
    plat::devices::PlugOptions second = first;
    second.serial = "BBB222";
    ASSERT_EQ(PlugTemplate("usb-stick", second).letters, std::vector<std::string>{"F:"});
    Write(u"F:\\a.txt", "on another stick");
    EXPECT_EQ(OpenFor(u"F:\\a.txt", fs::GENERIC_WRITE), ERROR_SUCCESS);
    EXPECT_EQ(GetDacl(u"F:\\"), fs::DefaultFileAcl());
}

// A newly created service carries the default service list. A handle of the wrong object type
// gives ERROR_INVALID_HANDLE, and information flag 0x1 in place of DACL_SECURITY_INFORMATION gives
// ERROR_NOT_SUPPORTED.
TEST(ObjectSecurity, AServiceDaclIsReadAndWrittenThroughItsHandle) {
    TempMachine machine;
    scm::Manager manager;
    ASSERT_EQ(scm::Manager::Open(scm::SC_MANAGER_ALL_ACCESS, manager), ERROR_SUCCESS);
    scm::Service service;
    ASSERT_EQ(scm::Service::Create(manager, u"probe", u"probe", READ_CONTROL | WRITE_DAC,
                                   scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START,
                                   u"C:\\probe.exe", service),
              ERROR_SUCCESS);
    Acl acl;
    ASSERT_EQ(GetSecurityInfo(&service, SE_SERVICE, DACL_SECURITY_INFORMATION, acl), ERROR_SUCCESS);
    EXPECT_EQ(acl, scm::DefaultServiceAcl());
    EXPECT_EQ(GetSecurityInfo(&service, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, acl),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetSecurityInfo(&service, SE_SERVICE, 0x1, acl), ERROR_NOT_SUPPORTED);
    // Once only LocalSystem is allowed, this process, which runs as an administrator, can no
    // longer open the service even just to query its status.
    const Acl onlySystem = {{AceType::Allow, scm::SERVICE_ALL_ACCESS, kSystem}};
    ASSERT_EQ(SetSecurityInfo(&service, SE_SERVICE, DACL_SECURITY_INFORMATION, onlySystem),
              ERROR_SUCCESS);
    scm::Service again;
    EXPECT_EQ(scm::Service::Open(manager, u"probe", scm::SERVICE_QUERY_STATUS, again),
              ERROR_ACCESS_DENIED);
}

}  // namespace
