// Whether an open or create on a filtered volume goes ahead, and whether its file is tracked.
#include <gtest/gtest.h>

#include "core_test_host.h"

namespace kavflt::testing {
namespace {

// One row of the table: the action set on E:, the access, disposition and options of the request,
// whether the caller is the trusted process and whether the control device is open, and then the
// expected status and whether the file is tracked.
struct CreateCase {
    const char* what;
    KavAction action;
    std::uint32_t access;
    std::uint32_t disposition;
    std::uint32_t options;
    bool trusted;
    bool connected;
    NTSTATUS status;
    bool track;
};

// The read rows carry SYNCHRONIZE beside FILE_READ_DATA, so a read is a mix of bits rather than a
// single one.
constexpr std::uint32_t kRead = FILE_READ_DATA | SYNCHRONIZE;
constexpr std::uint32_t kFile = FILE_NON_DIRECTORY_FILE;
constexpr std::uint32_t kDir = FILE_DIRECTORY_FILE;
// Both restricting actions keep the trace bit, yet every row the table expects refused has track
// false.
constexpr KavAction kReadOnly = kAccessReadOnly | kActionTrace;
constexpr KavAction kDeny = kAccessDeny | kActionTrace;
constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kDenied = STATUS_ACCESS_DENIED;

// By these rows, under read-only any write, EA, attribute or delete bit is refused, as is a
// disposition that may create or replace. A plain FILE_OPEN of a directory passes untracked. The
// trusted caller, or a closed control device, passes with no tracking.
const CreateCase kCreateCases[] = {
    {"allowed read is tracked", kActionTrace, kRead, FILE_OPEN, kFile, false, true, kOk, true},
    {"allowed write is tracked", kActionTrace, FILE_WRITE_DATA, FILE_OVERWRITE_IF, kFile, false,
     true, kOk, true},
    {"action 0 passes untouched", 0, FILE_WRITE_DATA, FILE_OVERWRITE_IF, kFile, false, true, kOk,
     false},
    {"access mode 2 grants and tracks", 2, FILE_WRITE_DATA, FILE_OPEN, kFile, false, true, kOk,
     true},
    {"read-only: read of existing file", kReadOnly, kRead, FILE_OPEN, kFile, false, true, kOk,
     true},
    {"read-only: write data", kReadOnly, FILE_WRITE_DATA, FILE_OPEN, kFile, false, true, kDenied,
     false},
    {"read-only: append data alone", kReadOnly, FILE_APPEND_DATA | SYNCHRONIZE, FILE_OPEN, kFile,
     false, true, kDenied, false},
    {"read-only: write EA", kReadOnly, FILE_WRITE_EA, FILE_OPEN, kFile, false, true, kDenied,
     false},
    {"read-only: write attributes", kReadOnly, FILE_WRITE_ATTRIBUTES, FILE_OPEN, kFile, false, true,
     kDenied, false},
    {"read-only: delete", kReadOnly, DELETE, FILE_OPEN, kFile, false, true, kDenied, false},
    {"read-only: new file", kReadOnly, kRead, FILE_OPEN_IF, kFile, false, true, kDenied, false},
    {"read-only: create file without options", kReadOnly, kRead, FILE_CREATE, 0, false, true,
     kDenied, false},
    {"read-only: new directory", kReadOnly, kRead, FILE_CREATE, kDir, false, true, kDenied, false},
    {"read-only: open-if directory", kReadOnly, kRead, FILE_OPEN_IF, kDir, false, true, kDenied,
     false},
    {"read-only: list directory", kReadOnly, kRead, FILE_OPEN, kDir, false, true, kOk, false},
    {"read-only: supersede", kReadOnly, kRead, FILE_SUPERSEDE, kFile, false, true, kDenied, false},
    {"read-only: overwrite", kReadOnly, kRead, FILE_OVERWRITE, kFile, false, true, kDenied, false},
    {"read-only: overwrite-if", kReadOnly, kRead, FILE_OVERWRITE_IF, kFile, false, true, kDenied,
     false},
    {"read-only: trusted writes", kReadOnly, FILE_WRITE_DATA, FILE_OVERWRITE_IF, kFile, true, true,
     kOk, false},
    {"read-only: disconnected", kReadOnly, FILE_WRITE_DATA, FILE_OVERWRITE_IF, kFile, false, false,
     kOk, false},
    {"deny: read", kDeny, kRead, FILE_OPEN, kFile, false, true, kDenied, false},
    {"deny: list directory", kDeny, kRead, FILE_OPEN, kDir, false, true, kDenied, false},
    {"deny: trusted opens anything", kDeny, FILE_WRITE_DATA, FILE_CREATE, kFile, true, true, kOk,
     false},
    {"deny: disconnected opens anything", kDeny, FILE_WRITE_DATA, FILE_CREATE, kFile, false, false,
     kOk, false},
};

class CreateDecision : public ConnectedVolume {};

TEST_F(CreateDecision, FollowsActionAccessDispositionAndCaller) {
    // Each row gets its own file key, 256, 512 and so on, so no request meets a key from an
    // earlier row.
    std::uint64_t key = 0;
    for (const CreateCase& c : kCreateCases) {
        SCOPED_TRACE(c.what);
        // The action goes through the control path, so it is set before a disconnected row closes
        // the control device.
        SetAction(c.action);
        // Closing the control device also forgets the trusted process, which is why the trusted
        // table is rebuilt further down.
        if (!c.connected) driver.CloseControl();
        CreateRequest request;
        request.fileKey = ++key * 256;
        request.name = u"\\docs\\report.txt";
        request.desiredAccess = c.access;
        request.disposition = c.disposition;
        request.options = c.options;
        request.caller = c.trusted ? TrustedUser() : User();
        CreateAdmission admission = filter->AdmitCreate(request);
        EXPECT_EQ(admission.status, c.status);
        EXPECT_EQ(admission.track, c.track);
        // Reopening keeps every later row in a connected driver, whose next SetAction and trusted
        // caller work as in the first rows.
        if (!c.connected) {
            // The close emptied the trusted table, so trust is given again.
            ASSERT_EQ(driver.OpenControl(), STATUS_SUCCESS);
            ASSERT_EQ(SendControl(driver, IOCTL_FILTER_PROCESS_LIST,
                                  EncodeProcessListChange(kTrustedProcess, true)),
                      STATUS_SUCCESS);
        }
    }
}

// A request with no name opens the volume itself. Deny refuses it, while trace admits it but never
// tracks it.
TEST_F(CreateDecision, VolumeOpenIsDeniedOnDenyVolumeButNeverTracked) {
    SetAction(kDeny);
    CreateRequest volumeOpen;
    volumeOpen.desiredAccess = kRead;
    volumeOpen.caller = User();
    EXPECT_EQ(filter->AdmitCreate(volumeOpen).status, STATUS_ACCESS_DENIED);

    SetAction(kActionTrace);
    CreateAdmission admission = filter->AdmitCreate(volumeOpen);
    EXPECT_EQ(admission.status, STATUS_SUCCESS);
    EXPECT_FALSE(admission.track);
}

TEST_F(CreateDecision, VolumeOpenPassesWhileTheDriveLetterIsUnknown) {
    // The empty DOS name leaves this volume with no drive letter. host.volumes has no entry for
    // it, so its action is set on the filter directly.
    VolumeIdentity noLetter = UsbVolume(u"f", u"");
    std::shared_ptr<VolumeFilter> unnamed = driver.VolumeMounted(noLetter);
    ASSERT_NE(unnamed, nullptr);
    unnamed->SetAction(kDeny);
    CreateRequest volumeOpen;
    volumeOpen.caller = User();
    EXPECT_EQ(unnamed->AdmitCreate(volumeOpen).status, STATUS_SUCCESS);
    // The same deny filter refuses once a file name is given, so only the nameless volume open
    // passes.
    volumeOpen.name = u"\\a.txt";
    EXPECT_EQ(unnamed->AdmitCreate(volumeOpen).status, STATUS_ACCESS_DENIED);
}

}  // namespace
}  // namespace kavflt::testing
