// What the filter records of reads, writes, renames and deletes, for whom, and when it keeps
// quiet or refuses.
#include <gtest/gtest.h>

#include "core_test_host.h"

namespace kavflt::testing {
namespace {

// Each test here starts on a connected volume with tracing on and no access restriction.
class FileOperations : public ConnectedVolume {
protected:
    void SetUp() override {
        ConnectedVolume::SetUp();
        SetAction(kActionTrace);
    }

    // Cleanup reports the size and directory flag of the file below; the size becomes the record's
    // fileSize.
    void Close(std::uint64_t key, std::uint64_t size = 10, bool directory = false) {
        FileBelow file(size, directory);
        filter->Cleanup(key, file);
    }

    // Writes a single byte at offset 0 as the given caller.
    NTSTATUS WriteByte(std::uint64_t key, const Caller& caller = User()) {
        const std::uint8_t byte = 'w';
        return filter->Write(key, caller, &byte, 1, 0);
    }

    // The file below reports size 42, which the rename record shows as its fileSize.
    NTSTATUS Change(SetInformationKind kind, const std::u16string& name,
                    const Caller& caller = User()) {
        FileBelow file(42);
        return filter->SetInformation({kind, name, caller}, file);
    }
};

TEST_F(FileOperations, CleanupRecordsWhatWasDoneThroughTheOpenFile) {
    struct Case {
        bool read;
        bool write;
        std::uint16_t operations;
    };
    // Each combination yields exactly one record at cleanup, carrying the operations done through
    // that handle.
    for (const Case& c : {Case{true, false, kOpRead}, Case{false, true, kOpWritten},
                          Case{true, true, kOpRead | kOpWritten}}) {
        SCOPED_TRACE(c.operations);
        ASSERT_TRUE(Open(0x100, u"\\dir\\f.txt", FILE_READ_DATA | FILE_WRITE_DATA).track);
        if (c.read) filter->Read(0x100);
        if (c.write) ASSERT_EQ(WriteByte(0x100), STATUS_SUCCESS);
        Close(0x100, 77);
        std::vector<TraceRecordView> records = TakeRecords(driver);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].operations, c.operations);
        EXPECT_EQ(records[0].fileName, u"E:\\dir\\f.txt");
        EXPECT_EQ(records[0].fileSize, 77u);
        EXPECT_EQ(records[0].userName, u"alice");
        EXPECT_EQ(records[0].logonServer, u"WS-7");
        EXPECT_EQ(records[0].logonDomain, u"CORP");
        EXPECT_EQ(records[0].deviceId, u"USB\\VID_1&PID_2\\7");
        EXPECT_EQ(records[0].localTime, host.now);
        // Moving the host clock forward gives each iteration's record its own time.
        host.now += 20'000'000;
    }
}

// The three opens give no record for different reasons: nothing was done, the file is a directory,
// or the file below answered no queries. Each tracked entry is still dropped at cleanup.
TEST_F(FileOperations, NoRecordWithoutOperationsForDirectoriesOrUnansweredQueries) {
    ASSERT_TRUE(Open(0x100, u"\\opened.txt", FILE_READ_DATA).track);
    Close(0x100);
    ASSERT_TRUE(Open(0x200, u"\\looks-like-file", FILE_READ_DATA).track);
    filter->Read(0x200);
    Close(0x200, 0, true);
    ASSERT_TRUE(Open(0x300, u"\\gone.txt", FILE_READ_DATA).track);
    filter->Read(0x300);
    FileBelow silent(0, false, false);
    filter->Cleanup(0x300, silent);
    EXPECT_TRUE(TakeRecords(driver).empty());
    EXPECT_EQ(filter->TrackedFileCount(), 0u);
}

TEST_F(FileOperations, RenameAndDeleteAreRecordedBeforeTheyHappen) {
    // Renames and deletes are recorded when the request arrives, under the name as it was given,
    // with the volume letter in front.
    EXPECT_EQ(Change(SetInformationKind::Rename, u"\\old.txt"), STATUS_SUCCESS);
    EXPECT_EQ(Change(SetInformationKind::Delete, u"\\victim.txt"), STATUS_SUCCESS);
    std::vector<TraceRecordView> records = TakeRecords(driver);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].operations, kOpRenamed);
    EXPECT_EQ(records[0].fileName, u"E:\\old.txt");
    EXPECT_EQ(records[0].fileSize, 42u);
    EXPECT_EQ(records[1].operations, kOpDeleted);
    EXPECT_EQ(records[1].fileName, u"E:\\victim.txt");
}

TEST_F(FileOperations, TrustedProcessLeavesNoRecord) {
    // A trusted caller is checked by status only; whatever it does leaves no record.
    ASSERT_EQ(Open(0x100, u"\\t.txt", FILE_READ_DATA | FILE_WRITE_DATA, TrustedUser()).status,
              STATUS_SUCCESS);
    filter->Read(0x100);
    EXPECT_EQ(WriteByte(0x100, TrustedUser()), STATUS_SUCCESS);
    Close(0x100);
    EXPECT_EQ(Change(SetInformationKind::Rename, u"\\t.txt", TrustedUser()), STATUS_SUCCESS);
    EXPECT_EQ(Change(SetInformationKind::Delete, u"\\t.txt", TrustedUser()), STATUS_SUCCESS);
    EXPECT_TRUE(TakeRecords(driver).empty());
    EXPECT_EQ(filter->TrackedFileCount(), 0u);
}

TEST_F(FileOperations, DisconnectedCleanupRecordsNothingButRenameStillDoes) {
    ASSERT_TRUE(Open(0x100, u"\\a.txt", FILE_READ_DATA).track);
    filter->Read(0x100);
    // Disconnecting the control device before cleanup means the read is not recorded.
    driver.CloseControl();
    Close(0x100);
    EXPECT_EQ(filter->TrackedFileCount(), 0u);  // the entry does not outlive its file

    // Opens while disconnected are not tracked; renames need only the trace bit.
    EXPECT_FALSE(Open(0x200, u"\\b.txt", FILE_READ_DATA).track);
    EXPECT_EQ(Change(SetInformationKind::Rename, u"\\b.txt"), STATUS_SUCCESS);

    // Record numbers show what was built while nobody could read it: only the rename.
    ASSERT_EQ(driver.OpenControl(), STATUS_SUCCESS);
    EXPECT_EQ(Change(SetInformationKind::Delete, u"\\c.txt"), STATUS_SUCCESS);
    // Only the delete comes back, numbered 2. The rename built while disconnected used number 1
    // and is not handed to the reconnected client.
    std::vector<TraceRecordView> records = TakeRecords(driver);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sequence, 2u);
}

TEST_F(FileOperations, ReadOnlyAndDenyRefuseWritesThroughHandlesOpenedEarlier) {
    for (KavAction mode : {kAccessReadOnly, kAccessDeny}) {
        SCOPED_TRACE(int(mode));
        SetAction(kActionTrace);
        // The handle is opened while writes are still allowed, and the action is tightened
        // afterwards.
        ASSERT_TRUE(Open(0x100, u"\\append.log", FILE_APPEND_DATA).track);
        SetAction(mode | kActionTrace);
        EXPECT_EQ(WriteByte(0x100), STATUS_ACCESS_DENIED);
        EXPECT_EQ(Change(SetInformationKind::Rename, u"\\append.log"), STATUS_ACCESS_DENIED);
        EXPECT_EQ(Change(SetInformationKind::Delete, u"\\append.log"), STATUS_ACCESS_DENIED);
        // A trusted caller may still write through the same handle under read-only or deny.
        EXPECT_EQ(WriteByte(0x100, TrustedUser()), STATUS_SUCCESS);
        Close(0x100);
        // Denied requests leave no record; the trusted write marks the file written.
        std::vector<TraceRecordView> records = TakeRecords(driver);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].operations, kOpWritten);
        host.now += 20'000'000;
    }
}

// Removing the volume drops its filter from the driver and forgets the files it tracked.
TEST_F(FileOperations, RemovedVolumeForgetsItsFilterAndOpenFiles) {
    ASSERT_TRUE(Open(0x100, u"\\a.txt", FILE_READ_DATA).track);
    const std::u16string volumeName = filter->VolumeName();
    ASSERT_EQ(driver.FilterOf(volumeName), filter);
    driver.VolumeRemoved(volumeName);
    EXPECT_EQ(driver.FilterOf(volumeName), nullptr);
    EXPECT_EQ(filter->TrackedFileCount(), 0u);
}

}  // namespace
}  // namespace kavflt::testing
