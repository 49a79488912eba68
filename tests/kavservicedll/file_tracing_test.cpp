// Shadow copies on a real event manager, database and drive C:, and the reading of the
// driver's trace records into "file operation" events.
#include "kavservicedll/kavfilter/user/FileTracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "database_test_support.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/events/FileOperationRecord.h"
#include "kavservicedll/kavfilter/user/FileTracingThread.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "kavservicedll/storage/SQLManager.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/text.h"
#include "rights_list_test_support.h"
#include "support/command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbtest::Query;
using rightstest::TestDevice;
using ::testing::ElementsAre;

// An empty list becomes the wildcard "*", and a missing leading dot is added. A trailing ';' is
// added to ".doc;.txt" but not to "doc;txt", whose last item therefore never matches, as the
// shadow cases below confirm.
TEST(FileTracingSettings, ExtensionsAreNormalisedAsTheyAreMatched) {
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"", u"*"},
        {u"*", u"*"},
        {u"doc;txt", u".doc;txt"},  // no ';' appended: a .txt file never matches
        {u".doc;.txt", u".doc;.txt;"},
        {u".doc;", u".doc;"},
    };
    for (const auto& [given, normal] : cases)
        EXPECT_EQ(plat::text::ToUtf8(CFileTracing::NormaliseExtensions(given)),
                  plat::text::ToUtf8(normal))
            << plat::text::ToUtf8(given);
}

// The folder is the vendor and product as four hex digits each, plus the serial. The stamp takes
// year, month, day, hour, minute and second from the SYSTEMTIME, whose fields run year, month, day
// of week, day, hour, minute, second, milliseconds, so the 4 and the trailing 0 do not appear. A
// dot and the file's name without its folder follow the stamp.
TEST(FileTracingSettings, TheCopyGoesUnderTheDevicesFolderNamedByTheOperationsSecond) {
    const TestDevice device(DeviceType(1), 0x951, 0x1666, "AA11");
    const plat::time::SYSTEMTIME time{2016, 6, 4, 16, 12, 34, 56, 0};
    EXPECT_EQ(plat::text::ToUtf8(
                  CFileTracing::ShadowPath(u"C:\\Shadow", device, time, u"E:\\dir\\a.txt")),
              "C:\\Shadow\\0951_1666_AA11\\20160616123456.a.txt");
    EXPECT_EQ(plat::text::ToUtf8(CFileTracing::ShadowPath(u"C:\\Shadow", device, time, u"a.txt")),
              "C:\\Shadow\\0951_1666_AA11\\20160616123456.a.txt");
}

// 0x01 alone gives 5, 0x02 alone gives 6 and both together give 7. Beyond that, 0x02 outranks 0x04
// (0x06 gives 6) and 0x04 outranks 0x08 (0x0C gives 8); no flag at all falls back to 5.
TEST(FileTracingRecords, OperationFlagsGiveTheLogsEventTypes) {
    const std::pair<std::uint16_t, std::uint32_t> cases[] = {
        {0x01, 5}, {0x02, 6}, {0x03, 7}, {0x04, 8}, {0x08, 9}, {0x06, 6}, {0x0C, 8}, {0x00, 5}};
    for (const auto& [flags, type] : cases) EXPECT_EQ(FileOperationType(flags), type) << flags;
}

// The record points at the device passed in, and the logon server becomes machineName. The
// 300-character name is cut to 259 characters, a size of 5 * 2^32 saturates to 0xFFFFFFFF, and the
// FILETIME local time comes back with the same hour and second. Both flags stay 0.
TEST(FileTracingRecords, ATraceRecordBecomesThePayloadWithItsNamesCutAndItsSizeHeld) {
    TestDevice device(DeviceType(1), 0x781, 0x5567, "S1");
    kavflt::TraceRecordView trace;
    trace.operations = 0x02;
    trace.fileName = u"E:\\" + std::u16string(300, u'n') + u".txt";
    trace.userName = u"alice";
    trace.logonServer = u"WS-0042";
    trace.fileSize = 5ULL << 32;
    plat::time::FILETIME ft;
    plat::time::SystemTimeToFileTime({2016, 6, 4, 16, 12, 34, 56, 0}, ft);
    trace.localTime = plat::time::ToUint64(ft);
    const FileOperationRecord record = FileOperationFromTrace(trace, device);
    EXPECT_EQ(record.device, &device);
    EXPECT_EQ(record.operation, 6u);
    EXPECT_EQ(LoadRecordText(record.fileName), trace.fileName.substr(0, 259));
    EXPECT_EQ(plat::text::ToUtf8(LoadRecordText(record.userName)), "alice");
    EXPECT_EQ(plat::text::ToUtf8(LoadRecordText(record.machineName)), "WS-0042");
    EXPECT_EQ(record.fileSize, 0xFFFFFFFFu);
    EXPECT_EQ(record.time.wHour, 12);
    EXPECT_EQ(record.time.wSecond, 56);
    EXPECT_EQ(record.companionFlag, 0);
    EXPECT_EQ(record.networkShareFlag, 0);
}

// A driver that cannot be read (here: never opened) fails every read at once; the reader waits
// 2 seconds between failures, so it neither spins nor fills the log, and still stops at once.
using FileTracingReaderTest = dbtest::DatabaseTest;

// The wait needs two logged failures, so at least one 2-second pause has passed before Stop. The
// bound then allows, for example, 4 failures after 5 seconds (5 / 2 + 2).
TEST_F(FileTracingReaderTest, AReaderOfADeviceThatCannotBeReadWaitsBetweenFailures) {
    KavFilter filter(*logger);
    CSQLManager database(*logger);
    CEvtMan events(database, *logger);
    FileTracingThread reader(
        filter, events, [](std::string_view) { return nullptr; }, *logger);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(reader.Start());
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto errors = Messages("ERROR");
            return std::count_if(errors.begin(), errors.end(), [](const std::string& m) {
                       return m.starts_with("Reading trace item failed");
                   }) >= 2;
        },
        10s, 10ms));
    reader.Stop();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    const auto errors = Messages("ERROR");
    const auto failures = std::count_if(errors.begin(), errors.end(), [](const std::string& m) {
        return m.starts_with("Reading trace item failed");
    });
    // One failure, then one per 2-second wait: never more than the time allows.
    EXPECT_LE(failures, seconds / 2 + 2);
}

class FileShadowTest : public dbtest::DatabaseTest {
protected:
    // Tracing and shadowing are on, with copies under C:\Shadow, access type "1" and a maximum
    // size of "1000". Tests change these before Create, and the source files live in a src folder
    // on the test drive C:.
    FileShadowTest() {
        database = std::make_unique<CSQLManager>(*logger);
        database->CreateOrUpgradeTable(CDevicesLogTable());
        database->CreateOrUpgradeTable(CShadowingEventsTable());
        database->CreateOrUpgradeTable(CEventSequenceTable());
        settings = std::make_unique<ApplicationSettings>(*logger);
        settings->PutDword(setting::kModeTracing, 1);
        settings->PutDword(setting::kModeShadowing, 1);
        settings->PutString(setting::kBackupBaseDirectory, u"C:\\Shadow");
        settings->PutString(setting::kBackupAccessType, u"1");
        settings->PutString(setting::kBackupSizeMax, u"1000");
        fs::create_directories(machine.driveC() / "src");
    }
    // Releases events, then tracing, then the database, rather than in reverse declaration order,
    // which would release tracing before events.
    ~FileShadowTest() override {
        events.reset();
        tracing.reset();
        database.reset();
    }

    // Made after the test's settings: they are read once, at creation.
    void Create() {
        events = std::make_unique<CEvtMan>(*database, *logger);
        tracing = std::make_unique<CFileTracing>(*events, *database, *settings, *logger);
        // The kRebootNeeded subscription serves only as Drain's marker: each delivery bumps
        // drained.
        events->Subscribe(event::kRebootNeeded, &Drained, &drained);
    }

    static void Drained(const EventRecord&, void* context) {
        static_cast<std::atomic<int>*>(context)->fetch_add(1);
    }

    // Writes "content of <name>" to C:\src\<name>, then sends a record for that file with its
    // on-disk size and the given operation and companion flag.
    void Post(const std::string& name, std::uint32_t operation, std::uint8_t companion = 0) {
        std::ofstream(machine.driveC() / "src" / name) << "content of " << name;
        FileOperationRecord record{};
        record.device = &device;
        record.operation = operation;
        record.companionFlag = companion;
        StoreRecordText(record.fileName, u"C:\\src\\" + plat::text::ToUtf16(name));
        record.fileSize =
            static_cast<std::uint32_t>(fs::file_size(machine.driveC() / "src" / name));
        events->SendMessageW(event::kFileOperation, &record, sizeof record);
    }

    // Sends the marker and waits up to 10 seconds for its delivery; this shows the earlier file
    // operations were handled only if the manager delivers messages in the order sent.
    void Drain() {
        const int before = drained.load();
        events->SendMessageW(event::kRebootNeeded, nullptr, 0);
        ASSERT_TRUE(WaitUntil([&] { return drained.load() > before; }, 10s, 2ms));
    }

    // The names of the copies, sorted without their time stamp.
    std::vector<std::string> Copies() {
        std::vector<std::string> names;
        const fs::path folder = machine.driveC() / "Shadow" / "0951_1666_AA11";
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string().substr(15));
        std::sort(names.begin(), names.end());
        return names;
    }

    std::unique_ptr<CSQLManager> database;
    std::unique_ptr<ApplicationSettings> settings;
    std::unique_ptr<CEvtMan> events;
    std::unique_ptr<CFileTracing> tracing;
    std::atomic<int> drained{0};
    TestDevice device{DeviceType(1), 0x951, 0x1666, "AA11"};
};

// One shadow case: the three settings to apply, the file and operation to post, and whether a copy
// and a shadowing_events row should result.
struct ShadowCase {
    const char* name;
    const char16_t* extensions;  // backup.extensions
    const char16_t* accessType;  // backup.access-type
    plat::DWORD shadowing;       // mode.shadowing
    const char* file;
    std::uint32_t operation;
    std::uint8_t companion;
    bool copied;
};

// Lets gtest print a case by its name.
void PrintTo(const ShadowCase& c, std::ostream* out) {
    *out << c.name;
}

class FileShadowCaseTest : public FileShadowTest,
                           public ::testing::WithParamInterface<ShadowCase> {};

// A copy on disk and its database row must appear together or not at all.
TEST_P(FileShadowCaseTest, AFileIsCopiedOnlyWhenItQualifies) {
    const ShadowCase& c = GetParam();
    settings->PutString(setting::kBackupExtensions, c.extensions);
    settings->PutString(setting::kBackupAccessType, c.accessType);
    settings->PutDword(setting::kModeShadowing, c.shadowing);
    Create();
    Post(c.file, c.operation, c.companion);
    Drain();
    EXPECT_EQ(Copies().size(), c.copied ? 1u : 0u);
    EXPECT_EQ(Query(*database, "SELECT count(*) FROM shadowing_events")[0][0],
              c.copied ? "1" : "0");
}

// Access type 1 copies operation 6 but not 5, type 2 copies 5 and 7, type 3 does not copy 8, and
// type 0 copies nothing. Extension matching is case-sensitive and needs the trailing ';', and a
// file without an extension fails any list. A companion event is copied only with shadowing set to
// 2, and shadowing 0 copies nothing. Case names become the test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileShadowCaseTest,
    ::testing::Values(
        ShadowCase{"WrittenFileAnyExtension", u"", u"1", 1, "a.txt", 6, 0, true},
        ShadowCase{"ReadFileNotForTheWrittenType", u"", u"1", 1, "a.txt", 5, 0, false},
        ShadowCase{"ReadFileForTheReadType", u"", u"2", 1, "a.txt", 5, 0, true},
        ShadowCase{"ReadAndWrittenForEither", u"", u"2", 1, "a.txt", 7, 0, true},
        ShadowCase{"RenamedNever", u"", u"3", 1, "a.txt", 8, 0, false},
        ShadowCase{"NoAccessType", u"", u"0", 1, "a.txt", 6, 0, false},
        ShadowCase{"ListedExtension", u".doc;.txt", u"1", 1, "a.txt", 6, 0, true},
        ShadowCase{"ExtensionsAreCaseSensitive", u".doc;", u"1", 1, "report.DOC", 6, 0, false},
        ShadowCase{"LastItemWithoutSeparatorNeverMatches", u"doc;txt", u"1", 1, "a.txt", 6, 0,
                   false},
        ShadowCase{"NoExtensionWithAList", u".txt;", u"1", 1, "README", 6, 0, false},
        ShadowCase{"CompanionEventWithShadowing1", u"", u"1", 1, "a.txt", 6, 1, false},
        ShadowCase{"CompanionEventWithShadowing2", u"", u"1", 2, "a.txt", 6, 1, true},
        ShadowCase{"ShadowingOff", u"", u"1", 0, "a.txt", 6, 0, false}),
    [](const auto& test) { return std::string(test.param.name); });

// Two writes of a.txt before a single Drain leave only one copy.
TEST_F(FileShadowTest, AFileWrittenTwiceWithinAMinuteIsCopiedOnceAndSameNamedCopiesGetACounter) {
    Create();
    Post("a.txt", 6);
    Post("a.txt", 6);
    Drain();
    ASSERT_EQ(Copies(), std::vector<std::string>{"a.txt"});

    // Another source folder, the same name: a copy in the same second gets a counter, one in
    // the next second a stamp of its own; either way both copies are kept, under two names.
    fs::create_directories(machine.driveC() / "src" / "other");
    std::ofstream(machine.driveC() / "src" / "other" / "a.txt") << "other";
    FileOperationRecord record{};
    record.device = &device;
    record.operation = 6;
    StoreRecordText(record.fileName, u"C:\\src\\other\\a.txt");
    // The new file holds 5 bytes ("other"), matching fileSize.
    record.fileSize = 5;
    events->SendMessageW(event::kFileOperation, &record, sizeof record);
    Drain();
    const std::vector<std::string> copies = Copies();
    ASSERT_EQ(copies.size(), 2u);
    const auto rows =
        Query(*database, "SELECT m_szFileName FROM shadowing_events ORDER BY event_id");
    ASSERT_EQ(rows.size(), 2u);
    // m_szFileName holds a part before a '*' and then the source path; the parts before '*'
    // differ, so the two copies are stored under different names.
    EXPECT_TRUE(rows[1][0].ends_with("*C:\\src\\other\\a.txt")) << rows[1][0];
    EXPECT_NE(rows[0][0].substr(0, rows[0][0].find('*')),
              rows[1][0].substr(0, rows[1][0].find('*')));
}

// Without a maximum size only 0-byte files qualify. a.txt holds the 16 bytes of "content of a.txt"
// and is skipped, while empty.txt is copied, with the zeroed record's size of 0.
TEST_F(FileShadowTest, MissingMaximumSizeLetsOnlyEmptyFilesQualify) {
    settings->Remove(setting::kBackupSizeMax);
    Create();
    Post("a.txt", 6);
    std::ofstream(machine.driveC() / "src" / "empty.txt");
    FileOperationRecord record{};
    record.device = &device;
    record.operation = 6;
    StoreRecordText(record.fileName, u"C:\\src\\empty.txt");
    events->SendMessageW(event::kFileOperation, &record, sizeof record);
    Drain();
    EXPECT_EQ(Copies(), std::vector<std::string>{"empty.txt"});
}

// The record names a file that was never created. The copy fails with Windows error 2, one error
// is logged with the source and a destination in the device's folder, a single warning follows,
// and no row is written.
TEST_F(FileShadowTest, AFileRemovedBeforeItsCopyIsLoggedAndGivesNoRow) {
    Create();
    FileOperationRecord record{};
    record.device = &device;
    record.operation = 6;
    StoreRecordText(record.fileName, u"C:\\src\\gone.txt");
    record.fileSize = 10;
    events->SendMessageW(event::kFileOperation, &record, sizeof record);
    Drain();
    EXPECT_TRUE(Copies().empty());
    EXPECT_EQ(Query(*database, "SELECT count(*) FROM shadowing_events")[0][0], "0");
    const std::vector<std::string> errors = Messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    // The destination's file name carries the stamp, so it is taken from the message itself and
    // only its folder is checked.
    EXPECT_EQ(errors[0],
              "Failed to copy shadow file, win error: 2, src: C:\\src\\gone.txt, dest: "
              "C:\\Shadow\\0951_1666_AA11\\" +
                  errors[0].substr(errors[0].rfind('\\') + 1));
    EXPECT_THAT(Messages("WARN"),
                ElementsAre("No shadow copy of C:\\src\\gone.txt: the file was removed or "
                            "renamed before it could be copied"));
}

}  // namespace
