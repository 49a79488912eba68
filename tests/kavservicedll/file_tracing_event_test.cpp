/*
 * Tests how PopulateIncompleteFileTracingEvent completes a FileOperationRecord in place. It
 * attaches a device and fills in the user, machine name, type description, size and local time,
 * keeping what the producer already set. Records flagged as network-share get a share device taken
 * from the server in the file name. When a device list is passed in, an unflagged record's device
 * is found by its file's drive letter, and the call returns false if none matches. Type
 * descriptions come from the classes root (extension, then class, then the class key's default
 * text), which each test sets up on a TempMachine.
 */
#include "kavservicedll/events/FileTracingEvent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "devices_storage_list_test_support.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/events/FileTypeDescription.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/time.h"
#include "support/fixed_clock.h"
#include "support/temp_machine.h"

namespace {

// 2^32 bytes, the first size past what the record's 32-bit size field can hold.
constexpr std::uintmax_t k4GiB = std::uintmax_t{1} << 32;

// Creates the key under the classes root and writes its unnamed default value; an ASSERT here ends
// only this helper, not the calling test.
void SetClassDefault(std::u16string_view key, plat::DWORD type, const void* data, size_t size) {
    plat::reg::Key created;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, key, created), 0u);
    ASSERT_EQ(created.SetValue(u"", type, data, static_cast<plat::DWORD>(size)), 0u);
}

void SetClassText(std::u16string_view key, std::u16string_view text) {
    const auto data = plat::reg::DataFromString(text);
    SetClassDefault(key, plat::reg::REG_SZ, data.data(), data.size());
}

// A record as a producer hands it over: a file name, maybe the network-share flag and a size.
std::unique_ptr<FileOperationRecord> Record(std::u16string_view fileName, bool networkShare,
                                            std::uint32_t fileSize = 0) {
    // operation is set so the tests can check that completion leaves it as given; every other
    // field starts zeroed, so only the name, the flag and the size reach the call.
    auto record = std::make_unique<FileOperationRecord>();  // zero-filled
    record->operation = 5;
    StoreRecordText(record->fileName, fileName);
    record->networkShareFlag = networkShare ? 1 : 0;
    record->fileSize = fileSize;
    return record;
}

class FileTracingEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The two-step chain the lookup follows: .txt names the class txtfile, whose default text
        // is the description.
        SetClassText(u".txt", u"txtfile");
        SetClassText(u"txtfile", u"Text Document");
    }

    // A file of `size` bytes on drive C: (sparse, so large sizes cost nothing).
    std::u16string MakeFile(std::u16string_view windowsPath, std::uintmax_t size) {
        const auto host = plat::paths::ToHost(windowsPath);
        EXPECT_TRUE(host);
        std::filesystem::create_directories(host->parent_path());
        // resize_file needs an existing file, so an empty one is created first; growing it then
        // leaves a sparse file.
        std::ofstream(*host).close();
        std::filesystem::resize_file(*host, size);
        return std::u16string(windowsPath);
    }

    TempMachine machine_;
};

// A UNC path gives its server as the serial and "<server> (Network Share)" as the product name,
// with a non-ASCII server expected in UTF-8. A drive-letter path with the share flag gets the
// NtLmSsp device instead. A bare \\server with nothing after it, or a relative path, gets an empty
// serial. Type, vendor and file name come out the same in every case.
TEST_F(FileTracingEventTest, NetworkFilesGetTheShareDeviceOfTheirServer) {
    struct Case {
        const char16_t* fileName;
        const char* serialNo;
        const char* productName;
    };
    const Case cases[] = {
        {u"\\\\fileserver\\share\\dir\\a.txt", "fileserver", "fileserver (Network Share)"},
        {u"\\\\fs01\\x", "fs01", "fs01 (Network Share)"},
        {u"\\\\\u0421\u0435\u0440\u0432\u0435\u0440\\share\\b.doc",
         "\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80",
         "\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80 (Network Share)"},
        {u"E:\\x", "NtLmSsp", "NT LAN Manager"},
        {u"z:\\reports\\q3.xlsx", "NtLmSsp", "NT LAN Manager"},
        // No server to name: the share device without one.
        {u"\\\\fileserver", "", "Network Share"},
        {u"reports\\q3.xlsx", "", "Network Share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.serialNo << " / " << c.productName);
        const auto record = Record(c.fileName, true);
        ASSERT_TRUE(PopulateIncompleteFileTracingEvent(*record));
        const DeviceObject* device = record->device;
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetDeviceType(), 29u);
        EXPECT_EQ(device->GetSerialNo(), c.serialNo);
        EXPECT_EQ(device->GetProductName(), c.productName);
        EXPECT_EQ(device->GetVendorName(), "Microsoft");
        EXPECT_EQ(LoadRecordText(record->fileName), c.fileName);
    }
}

// Records wait in the event queue while later ones are completed: the device a record points
// at must still name that record's server when its handlers run.
TEST_F(FileTracingEventTest, AQueuedRecordKeepsItsServerWhenLaterRecordsNameOthers) {
    // All four records are completed before any is inspected, so each device must outlive later
    // completions. A second record for the same server gets the very same device object, while
    // beta's server and the mapped drive get their own.
    const auto alpha = Record(u"\\\\alpha\\share\\a.txt", true);
    const auto beta = Record(u"\\\\beta\\share\\b.txt", true);
    const auto mapped = Record(u"E:\\c.txt", true);
    const auto alphaAgain = Record(u"\\\\alpha\\other\\d.txt", true);
    for (FileOperationRecord* record : {alpha.get(), beta.get(), mapped.get(), alphaAgain.get()})
        ASSERT_TRUE(PopulateIncompleteFileTracingEvent(*record));

    EXPECT_EQ(alpha->device->GetSerialNo(), "alpha");
    EXPECT_EQ(alpha->device->GetProductName(), "alpha (Network Share)");
    EXPECT_EQ(beta->device->GetSerialNo(), "beta");
    EXPECT_EQ(mapped->device->GetSerialNo(), "NtLmSsp");
    EXPECT_EQ(alphaAgain->device, alpha->device);
}

TEST_F(FileTracingEventTest, CompletesWhoWhereWhatKindAndWhen) {
    // With the FixedClock, the GetLocalTime call below reads the same instant the record was
    // stamped with, so the whole SYSTEMTIME can be compared byte for byte.
    FixedClock clock;
    // A size of 0 is given, so the 1234 bytes on disk are read; the companion flag and second name
    // are set to show completion leaves them alone.
    const auto record = Record(MakeFile(u"C:\\data\\report.txt", 1234), true);
    record->companionFlag = 1;
    StoreRecordText(record->secondFileName, u"C:\\data\\renamed.txt");
    ASSERT_TRUE(PopulateIncompleteFileTracingEvent(*record));

    EXPECT_EQ(LoadRecordText(record->userName), u"operator");
    EXPECT_EQ(LoadRecordText(record->machineName), u"DESKTOP-7K3L9Q2");
    EXPECT_EQ(LoadRecordText(record->fileTypeDescription), u"Text Document");
    EXPECT_EQ(record->fileSize, 1234u);
    plat::time::SYSTEMTIME now;
    plat::time::GetLocalTime(now);
    const plat::time::SYSTEMTIME stamped = record->time;
    EXPECT_EQ(std::memcmp(&stamped, &now, sizeof now), 0);
    // What the producer filled stays.
    EXPECT_EQ(record->operation, 5u);
    EXPECT_EQ(record->companionFlag, 1);
    EXPECT_EQ(LoadRecordText(record->secondFileName), u"C:\\data\\renamed.txt");
    EXPECT_EQ(record->networkShareFlag, 1);
}

// A non-zero size from the producer is kept as is. Otherwise the file's size is read, 0 if the
// file is missing, and any size from 4 GiB up becomes 0xFFFFFFFF; 4 GiB - 2 still fits as
// 0xFFFFFFFE.
TEST_F(FileTracingEventTest, TheSizeIsReadOnlyWhenMissingAndSaturatesFrom4GiB) {
    struct Case {
        const char* name;
        std::uintmax_t onDisk;  // 0: no such file
        std::uint32_t given;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"small file", 1234, 0, 1234},
        {"empty file", 0, 0, 0},
        {"missing file", 0, 0, 0},
        {"size given by the producer", 1234, 77, 77},
        {"just below 4 GiB", k4GiB - 2, 0, 0xFFFFFFFE},
        {"4 GiB", k4GiB, 0, 0xFFFFFFFF},
        {"4 GiB and 5 bytes", k4GiB + 5, 0, 0xFFFFFFFF},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own name (fa.bin, fb.bin, ...) so it never sees a file an earlier
        // case made; the missing-file case makes none.
        std::u16string path = u"C:\\sizes\\f" + std::u16string(1, u'a' + index++) + u".bin";
        if (std::string_view(c.name) != "missing file") MakeFile(path, c.onDisk);
        const auto record = Record(path, true, c.given);
        ASSERT_TRUE(PopulateIncompleteFileTracingEvent(*record));
        EXPECT_EQ(record->fileSize, c.expected);
    }
}

// Only the last extension counts (.tar.gz gives .gz), and a dot in a folder name is not an
// extension. An extension without a class key, a class that has no key, or a DWORD default each
// give "<ext> file". A class whose text is empty, a trailing dot, or no extension gives an empty
// string.
TEST_F(FileTracingEventTest, TheTypeDescriptionComesFromTheExtensionsClass) {
    const plat::DWORD number = 7;
    SetClassDefault(u".dat", plat::reg::REG_DWORD, &number, sizeof number);
    SetClassText(u".lnk", u"lnkfile");  // a class without a key of its own
    SetClassText(u".log", u"logfile");
    SetClassText(u"logfile", u"");
    struct Case {
        const char16_t* fileName;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"E:\\dir\\a.txt", u"Text Document"},
        {u"E:\\dir\\A.TXT", u"Text Document"},  // class keys are found without regard to case
        {u"a.txt", u"Text Document"},
        {u"E:\\dir\\a.xyz", u".xyz file"},
        {u"E:\\dir\\archive.tar.gz", u".gz file"},
        {u"E:\\dir\\a.lnk", u".lnk file"},
        {u"E:\\dir\\a.dat", u".dat file"},
        {u"E:\\dir\\a.log", u""},
        {u"E:\\dir\\a.", u""},
        {u"E:\\dir.v2\\readme", u""},
        {u"E:\\dir\\readme", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileTypeDescription(c.fileName), c.expected)
            << testing::PrintToString(std::u16string(c.fileName));
    }
}

// A 300-character description comes out as its first 259 characters.
TEST_F(FileTracingEventTest, ALongTypeDescriptionIsCutToFitTheRecord) {
    const std::u16string longText(300, u'D');
    SetClassText(u"txtfile", longText);
    const auto record = Record(u"\\\\server\\share\\a.txt", true);
    ASSERT_TRUE(PopulateIncompleteFileTracingEvent(*record));
    EXPECT_EQ(LoadRecordText(record->fileTypeDescription), longText.substr(0, 259));
}

// Files of the companion application and of the driver's trace name no device: the device list
// finds the device whose volume holds the file's drive.
class FileTracingEventOnListedDevicesTest : public liststest::DevicesStorageListTest {
protected:
    // Two devices sit on E: (only the later one connected), a disconnected one on F: and a
    // connected one on C:, all of type 1. The volume paths are set after Connect, and Settle
    // follows once all four are in place.
    FileTracingEventOnListedDevicesTest() {
        const struct {
            const char* serial;
            bool connected;
            std::vector<std::u16string> volumes;
        } listed[] = {
            {"E-OLD", false, {u"E:\\"}},
            {"E-NOW", true, {u"E:\\"}},
            {"F-OLD", false, {u"F:\\"}},
            {"SYSTEM", true, {u"C:\\"}},
        };
        for (const auto& l : listed) {
            liststest::FixtureDevice* const device =
                Connect(std::make_unique<liststest::FixtureDevice>(1, l.serial));
            if (!l.connected) devices->SetDisconnected(*device);
            device->SetVolumePaths(l.volumes);
        }
        Settle();
    }
};

// The drive letter matches without regard to case. Of several devices on one letter, a connected
// one wins; with none connected, the last one listed wins. Only the C: file exists, so only it
// gets a size, and the share flag stays 0 throughout.
TEST_F(FileTracingEventOnListedDevicesTest, AFileOnAListedVolumeGetsItsDeviceAndIsCompleted) {
    const auto host = plat::paths::ToHost(u"C:\\data\\report.txt");
    ASSERT_TRUE(host);
    std::filesystem::create_directories(host->parent_path());
    std::ofstream(*host).close();
    std::filesystem::resize_file(*host, 1234);
    struct Case {
        const char16_t* fileName;
        const char* serial;
        std::uint32_t size;
    };
    const Case cases[] = {
        {u"E:\\docs\\a.txt", "E-NOW", 0},  // the connected device before the earlier one
        {u"e:\\DOCS\\b.txt", "E-NOW", 0},
        {u"F:\\gone.txt", "F-OLD", 0},  // none connected: the one last on the letter
        {u"C:\\data\\report.txt", "SYSTEM", 1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        const auto record = Record(c.fileName, false);
        ASSERT_TRUE(PopulateIncompleteFileTracingEvent(*record, *devices));
        ASSERT_NE(record->device, nullptr);
        EXPECT_EQ(record->device->GetSerialNo(), c.serial);
        EXPECT_EQ(LoadRecordText(record->userName), u"operator");
        EXPECT_EQ(LoadRecordText(record->machineName), u"DESKTOP-7K3L9Q2");
        EXPECT_EQ(record->fileSize, c.size);
        EXPECT_EQ(record->networkShareFlag, 0);
    }
}

// An unlisted drive, a drive root, a UNC path without the share flag, a relative name and an empty
// name each return false and leave device, user and size as the producer left them.
TEST_F(FileTracingEventOnListedDevicesTest, AFileOfNoListedDeviceIsNotCompleted) {
    for (const char16_t* fileName :
         {u"D:\\a.txt", u"Z:\\", u"\\\\server\\s\\a.txt", u"a.txt", u""}) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(fileName)));
        const auto record = Record(fileName, false);
        EXPECT_FALSE(PopulateIncompleteFileTracingEvent(*record, *devices));
        EXPECT_EQ(record->device, nullptr);
        EXPECT_EQ(LoadRecordText(record->userName), u"");
        EXPECT_EQ(record->fileSize, 0u);
    }
}

}  // namespace
