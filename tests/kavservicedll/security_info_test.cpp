// Editing DACLs: the changer's rules entry by entry, and whole updates of services, files and
// volumes of a fresh workstation.
#include "kavservicedll/core/SecurityInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "database_test_support.h"
#include "platform/file_security.h"
#include "platform/fs.h"
#include "platform/scm.h"

namespace {

using namespace plat;
using namespace plat::security;
using testing::ElementsAre;
using testing::IsEmpty;

// The three trustees the cases use. An entry's SID names one of them.
constexpr DWORD kSystem = WinLocalSystemSid;
constexpr DWORD kAdmins = WinBuiltinAdministratorsSid;
constexpr DWORD kInteractive = WinInteractiveSid;
// SERVICE_CHANGE_CONFIG is 0x2, so clearing it turns 0xF01FF into 0xF01FD in the cases below.
constexpr DWORD kChangeConfig = scm::SERVICE_CHANGE_CONFIG;

// Fills only mode, mask and SID. The trustee form keeps its default, which Apply must accept as a
// SID for the cases to pass.
EXPLICIT_ACCESS Entry(ACCESS_MODE mode, DWORD mask, DWORD sid) {
    EXPLICIT_ACCESS entry;
    entry.grfAccessMode = mode;
    entry.grfAccessPermissions = mask;
    entry.Trustee.sid = sid;
    return entry;
}

// Arguments in aggregate order: the bits to add or clear, grant or revoke, the trustee list, and
// whether the listed or the unlisted trustees are the ones changed.
PermissionsChanger Changer(DWORD bits, DWORD mode, std::vector<DWORD> trustees, DWORD match) {
    return {bits, mode, std::move(trustees), match};
}

// Clears the change-config bit from the administrators' entries. kUnprotect below adds it back.
const PermissionsChanger kProtect =
    Changer(kChangeConfig, PermissionsChanger::kRevoke, {kAdmins}, PermissionsChanger::kListed);
const PermissionsChanger kUnprotect =
    Changer(kChangeConfig, PermissionsChanger::kGrant, {kAdmins}, PermissionsChanger::kListed);

using SecurityInfoTest = dbtest::DatabaseTest;

// Apply changes an entry only if its mode is grant or set and its trustee qualifies. The trustee
// must be in the list under kListed, or absent from it under kUnlisted. A revoke that clears at
// least one held bit makes the entry SET_ACCESS with the bits gone. A grant that adds at least one
// missing bit makes it GRANT_ACCESS with the bits OR'd in. Otherwise the entry is left as it was
// and Apply returns false.
TEST_F(SecurityInfoTest, TheChangerTouchesOnlyQualifyingGrantAndSetEntries) {
    // With mask 0x6 against 0x5, only bit 0x4 is held, so revoking leaves 0x1.
    const auto revokeFromOthers = Changer(0x6, PermissionsChanger::kRevoke, {kAdmins, kSystem},
                                          PermissionsChanger::kUnlisted);
    // An empty list under kListed qualifies no trustee. The same list under kUnlisted qualifies
    // every trustee.
    const auto revokeFromNobody =
        Changer(0x2, PermissionsChanger::kRevoke, {}, PermissionsChanger::kListed);
    const auto revokeFromAll =
        Changer(0x2, PermissionsChanger::kRevoke, {}, PermissionsChanger::kUnlisted);
    const auto grantTwo =
        Changer(0x6, PermissionsChanger::kGrant, {kSystem, kAdmins}, PermissionsChanger::kListed);
    struct Case {
        const char* what;
        EXPLICIT_ACCESS entry;
        PermissionsChanger changer;
        bool changed;
        EXPLICIT_ACCESS result;
    };
    const Case cases[] = {
        {"revoke from a listed grant entry", Entry(GRANT_ACCESS, 0xF01FF, kAdmins), kProtect, true,
         Entry(SET_ACCESS, 0xF01FD, kAdmins)},
        {"revoke from a listed set entry", Entry(SET_ACCESS, 0x3, kAdmins), kProtect, true,
         Entry(SET_ACCESS, 0x1, kAdmins)},
        {"revoke what the entry lacks", Entry(GRANT_ACCESS, 0xF01FD, kAdmins), kProtect, false,
         Entry(GRANT_ACCESS, 0xF01FD, kAdmins)},
        {"revoke from a deny entry", Entry(DENY_ACCESS, 0x2, kAdmins), kProtect, false,
         Entry(DENY_ACCESS, 0x2, kAdmins)},
        {"revoke from a revoke entry", Entry(REVOKE_ACCESS, 0x2, kAdmins), kProtect, false,
         Entry(REVOKE_ACCESS, 0x2, kAdmins)},
        {"revoke from an unlisted trustee", Entry(GRANT_ACCESS, 0x2, kSystem), kProtect, false,
         Entry(GRANT_ACCESS, 0x2, kSystem)},
        {"revoke from everyone but the listed: another trustee",
         Entry(GRANT_ACCESS, 0x5, kInteractive), revokeFromOthers, true,
         Entry(SET_ACCESS, 0x1, kInteractive)},
        {"revoke from everyone but the listed: a listed one", Entry(GRANT_ACCESS, 0x7, kSystem),
         revokeFromOthers, false, Entry(GRANT_ACCESS, 0x7, kSystem)},
        {"an empty list with match 0 takes nobody", Entry(GRANT_ACCESS, 0x2, kInteractive),
         revokeFromNobody, false, Entry(GRANT_ACCESS, 0x2, kInteractive)},
        {"an empty list with match 1 takes everyone", Entry(GRANT_ACCESS, 0x2, kInteractive),
         revokeFromAll, true, Entry(SET_ACCESS, 0x0, kInteractive)},
        {"grant to a set entry lacking the bit", Entry(SET_ACCESS, 0xF01FD, kAdmins), kUnprotect,
         true, Entry(GRANT_ACCESS, 0xF01FF, kAdmins)},
        {"grant what the entry holds", Entry(GRANT_ACCESS, 0x2, kAdmins), kUnprotect, false,
         Entry(GRANT_ACCESS, 0x2, kAdmins)},
        {"grant two bits to an entry holding one", Entry(SET_ACCESS, 0x2, kSystem), grantTwo, true,
         Entry(GRANT_ACCESS, 0x6, kSystem)},
        {"grant to an unlisted trustee", Entry(GRANT_ACCESS, 0x0, kInteractive), grantTwo, false,
         Entry(GRANT_ACCESS, 0x0, kInteractive)},
    };
    // One SecurityInfo serves every case. Apply is checked on copies, so the cases do not affect
    // each other.
    SecurityInfo info(*logger);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPLICIT_ACCESS entry = c.entry;
        EXPECT_EQ(info.Apply(c.changer, entry), c.changed);
        EXPECT_EQ(entry, c.result);
    }
    // Entries skipped for their mode or trustee are not errors.
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
}

// Only the SID trustee form is examined. Any other form is reported with its numeric value
// (TRUSTEE_IS_NAME is 1), and Apply returns false without touching the entry.
TEST_F(SecurityInfoTest, AnEntryWhoseTrusteeIsNotASidIsLeftAloneAndReported) {
    EXPLICIT_ACCESS byName = Entry(GRANT_ACCESS, 0x2, kAdmins);
    byName.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    const EXPLICIT_ACCESS before = byName;
    EXPECT_FALSE(SecurityInfo(*logger).Apply(kProtect, byName));
    EXPECT_EQ(byName, before);
    EXPECT_THAT(Messages("ERROR"), ElementsAre("Trustee form is not SID but 1"));
}

// A service of the model, opened with what the test needs of its DACL.
class ServicePermissionsTest : public dbtest::DatabaseTest {
protected:
    // Creates the service "probe" on the modeled service manager, so each test starts from its
    // default DACL.
    void SetUp() override {
        ASSERT_EQ(scm::Manager::Open(scm::SC_MANAGER_ALL_ACCESS, manager_), ERROR_SUCCESS);
        scm::Service created;
        ASSERT_EQ(scm::Service::Create(manager_, kName, kName, 0, scm::SERVICE_WIN32_OWN_PROCESS,
                                       scm::SERVICE_DEMAND_START, u"C:\\probe.exe", created),
                  ERROR_SUCCESS);
    }

    // Opening succeeds only if the current DACL allows the access asked for. The tests use this
    // both to read the DACL and to probe what it allows.
    scm::Service Open(DWORD access) {
        scm::Service service;
        EXPECT_EQ(scm::Service::Open(manager_, kName, access, service), ERROR_SUCCESS);
        return service;
    }

    Acl Dacl() {
        Acl acl;
        EXPECT_EQ(Open(READ_CONTROL).QuerySecurity(acl), ERROR_SUCCESS);
        return acl;
    }

    // Asks for the change-config right, so opening fails once the administrators' entry lacks that
    // bit.
    bool CanChangeConfig() {
        scm::Service service;
        return scm::Service::Open(manager_, kName, kChangeConfig, service) == ERROR_SUCCESS;
    }

    static constexpr char16_t kName[] = u"probe";
    scm::Manager manager_;
};

TEST_F(ServicePermissionsTest, ProtectTakesTheRightFromAdministratorsAndUnprotectGivesItBack) {
    SecurityInfo info(*logger);
    // UpdatePermissions reads the DACL through this handle and writes it back. READ_CONTROL and
    // WRITE_DAC are needed; WRITE_OWNER is extra.
    scm::Service service = Open(READ_CONTROL | WRITE_DAC | WRITE_OWNER);
    ASSERT_EQ(info.UpdatePermissions(&service, SE_SERVICE, kProtect), ERROR_SUCCESS);
    Acl expected = scm::DefaultServiceAcl();
    // Only the second entry, the administrators' grant, loses the change-config bit.
    expected[1].mask &= ~kChangeConfig;
    EXPECT_EQ(Dacl(), expected);
    EXPECT_FALSE(CanChangeConfig());

    // Granting the bit back restores the default list exactly, including the entry's grant mode.
    ASSERT_EQ(info.UpdatePermissions(&service, SE_SERVICE, kUnprotect), ERROR_SUCCESS);
    EXPECT_EQ(Dacl(), scm::DefaultServiceAcl());
    EXPECT_TRUE(CanChangeConfig());
    // One debug line per update, each counting the one administrators' entry that changed.
    EXPECT_THAT(Messages("DEBUG"),
                ElementsAre("Setting permissions, 1 ACL items will be affected",
                            "Setting permissions, 1 ACL items will be affected"));
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
}

TEST_F(ServicePermissionsTest, NothingToChangeWritesNothing) {
    Acl lacking = scm::DefaultServiceAcl();
    lacking[1].mask &= ~kChangeConfig;
    // The administrators' deny entry for the bit is of a mode Apply never touches, so kProtect
    // finds no entry to change.
    lacking.push_back({AceType::Deny, kChangeConfig, kAdmins});
    ASSERT_EQ(Open(WRITE_DAC).SetSecurity(lacking), ERROR_SUCCESS);
    // Without WRITE_DAC any write would fail.
    scm::Service readOnly = Open(READ_CONTROL);
    // The handle can only read. The success shows that, with no entry changed, UpdatePermissions
    // never attempts the write, which would fail with ERROR_ACCESS_DENIED as in the next test.
    EXPECT_EQ(SecurityInfo(*logger).UpdatePermissions(&readOnly, SE_SERVICE, kProtect),
              ERROR_SUCCESS);
    EXPECT_EQ(Dacl(), lacking);
    EXPECT_THAT(Messages("DEBUG"), IsEmpty());
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
}

// The DACL is read first and written only after. A handle lacking READ_CONTROL fails at the read,
// and one lacking WRITE_DAC fails at the write. Each failure logs its code and the step that
// failed, and the same code is returned.
TEST_F(ServicePermissionsTest, FailuresToReadOrWriteTheListAreReportedAndReturned) {
    SecurityInfo info(*logger);
    scm::Service noRead = Open(WRITE_DAC);
    EXPECT_EQ(info.UpdatePermissions(&noRead, SE_SERVICE, kProtect), ERROR_ACCESS_DENIED);
    scm::Service noWrite = Open(READ_CONTROL);
    EXPECT_EQ(info.UpdatePermissions(&noWrite, SE_SERVICE, kProtect), ERROR_ACCESS_DENIED);
    // The object type must match the handle. Naming a file object for a service handle fails at
    // the read with ERROR_INVALID_HANDLE (6).
    EXPECT_EQ(info.UpdatePermissions(&noWrite, SE_FILE_OBJECT, kProtect), ERROR_INVALID_HANDLE);
    // None of the failed calls changed the service's DACL.
    EXPECT_EQ(Dacl(), scm::DefaultServiceAcl());
    EXPECT_THAT(Messages("ERROR"), ElementsAre("Error: 5, Failed to get DACL security info",
                                               "Error: 5, in SetSecurityInfo",
                                               "Error: 6, Failed to get DACL security info"));
}

// UpdateFilePermissions opens the path itself. An open failure is logged with the path, and its
// code is returned with no DACL change attempted.
TEST_F(SecurityInfoTest, AMissingFileIsReportedWithItsPath) {
    EXPECT_EQ(SecurityInfo(*logger).UpdateFilePermissions(u"C:\\missing.txt", kProtect),
              ERROR_FILE_NOT_FOUND);
    EXPECT_THAT(Messages("ERROR"), ElementsAre("Error: 2, failed to open file: C:\\missing.txt"));
}

// Permissions set on the volume apply to a file on it. Revoking the write bits from every trustee
// (empty list, kUnlisted) lets the file be read but not written. Granting FILE_WRITE_DATA back
// through the root path restores writing.
TEST_F(SecurityInfoTest, AVolumeMadeReadOnlyRefusesWritesEverywhereOnItUntilGivenBack) {
    const std::u16string file = u"C:\\Data\\a.txt";
    ASSERT_EQ(fs::CreateDirectories(u"C:\\Data"), ERROR_SUCCESS);
    // Writes the file through the host path dbtest::Host gives, so openFor finds an existing file
    // for OPEN_EXISTING.
    std::ofstream(dbtest::Host(file)) << "content";
    auto openFor = [&](DWORD access) {
        fs::File handle;
        return handle.Open(file, access, fs::FILE_SHARE_READ, fs::OPEN_EXISTING);
    };
    // What the filter client asks of a drive that may only be read, and of one set free.
    const auto readOnly = Changer(fs::GENERIC_WRITE | fs::GENERIC_ALL | fs::FILE_WRITE_DATA,
                                  PermissionsChanger::kRevoke, {}, PermissionsChanger::kUnlisted);
    const auto writable =
        Changer(fs::FILE_WRITE_DATA, PermissionsChanger::kGrant, {}, PermissionsChanger::kUnlisted);

    SecurityInfo info(*logger);
    // The device form of the volume path. The later call uses "C:\", and both reach the same
    // volume's DACL.
    ASSERT_EQ(info.UpdateFilePermissions(u"\\\\.\\C:", readOnly), ERROR_SUCCESS);
    EXPECT_EQ(openFor(fs::GENERIC_READ), ERROR_SUCCESS);
    EXPECT_EQ(openFor(fs::GENERIC_WRITE), ERROR_ACCESS_DENIED);

    ASSERT_EQ(info.UpdateFilePermissions(u"C:\\", writable), ERROR_SUCCESS);
    EXPECT_EQ(openFor(fs::GENERIC_WRITE), ERROR_SUCCESS);
    // Each update logs the path it opened, then the count of changed entries.
    EXPECT_THAT(
        Messages("DEBUG"),
        ElementsAre("Opened file: \\\\.\\C:", "Setting permissions, 1 ACL items will be affected",
                    "Opened file: C:\\", "Setting permissions, 1 ACL items will be affected"));
}

}  // namespace
