// The quick logs manager on a real event manager and database: each event it records becomes
// exactly one devices_log row, stamped with the event's id, with the device's identity, the
// computer and the user, and for files the content's MD5.
#include "kavservicedll/events/QuickLogsManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database_test_support.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/events/FileOperationRecord.h"
#include "kavservicedll/events/OtpUsedPayload.h"
#include "kavservicedll/storage/SQLManager.h"
#include "kavservicedll/storage/Tables.h"
#include "rights_list_test_support.h"
#include "support/command.h"

namespace {

using namespace std::chrono_literals;
using dbtest::Query;
using rightstest::TestDevice;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The columns a case looks at, in this order.
constexpr char kColumns[] =
    "SELECT evtType, m_dwVid, m_dwPid, m_szSerialNo, m_bEnabled, m_szFileName, m_dwFileNameType, "
    "m_szFileHash, m_sysTime, m_szUserName, m_dwDeviceType FROM devices_log ORDER BY event_id";

// Each case gets a fresh database with the three tables, settings, an event manager and the quick
// logs manager, all built on the fixture's logger.
class QuickLogsTest : public dbtest::DatabaseTest {
protected:
    QuickLogsTest() {
        // The tables are created before the event manager and the quick logs manager exist, so
        // they are there before any event is handled.
        database = std::make_unique<CSQLManager>(*logger);
        database->CreateOrUpgradeTable(CDevicesTable());
        database->CreateOrUpgradeTable(CDevicesLogTable());
        database->CreateOrUpgradeTable(CEventSequenceTable());
        settings = std::make_unique<ApplicationSettings>(*logger);
        events = std::make_unique<CEvtMan>(*database, *logger);
        manager = std::make_unique<CQuickLogsManager>(*events, *database, *settings, *logger);
        // Only the test subscribes to this kind, so its handler running tells Drain that the
        // events posted before it were handled. The atomic counter is passed as the context
        // pointer.
        events->Subscribe(event::kRebootNeeded, &Drained, &drained);
        stick.SetDescription("Disk drive");
        stick.SetVendorName("SanDisk");
        stick.SetProductName("Cruzer");
        // The stick's description, names and right are what the device rows and the name query
        // below are checked against.
        stick.SetRight(DeviceMode::Allowed, false, false);
    }
    // The event manager is released first, ahead of the manager and the database its handlers
    // reach. The remaining members then go in reverse declaration order.
    ~QuickLogsTest() override {
        events.reset();
        manager.reset();
        database.reset();
    }

    // Matches the subscription callback's signature and only bumps the counter passed as context.
    static void Drained(const EventRecord&, void* context) {
        static_cast<std::atomic<int>*>(context)->fetch_add(1);
    }

    // Waits until every event posted so far has been handled: a kind nothing but the test
    // listens to is delivered after them.
    void Drain() {
        // The counter is read before posting, so only a delivery after this call counts. WaitUntil
        // is given 10 s with a 2 ms step.
        const int before = drained.load();
        events->SendMessageW(event::kRebootNeeded, nullptr, 0);
        ASSERT_TRUE(WaitUntil([&] { return drained.load() > before; }, 10s, 2ms));
    }

    // Rows of devices_log with the columns of kColumns, in event_id order.
    dbtest::Rows Rows() { return Query(*database, kColumns); }

    std::unique_ptr<CSQLManager> database;
    std::unique_ptr<ApplicationSettings> settings;
    std::unique_ptr<CEvtMan> events;
    std::unique_ptr<CQuickLogsManager> manager;
    // Atomic because the handler writes it while the waiting test reads it.
    std::atomic<int> drained{0};
    // Vendor 0x0781 and product 0x5567 are stored as decimal 1921 and 21863, the values the device
    // rows expect. Device type 1 gives the "1" in m_dwDeviceType.
    TestDevice stick{DeviceType(1), 0x0781, 0x5567, "AA11"};
};

// One device event and the row it must produce; the kind decides which payload type carries the
// value.
struct DeviceEventCase {
    const char* name;
    int kind;
    std::int32_t value;  // status, mode or trust level
    // Read only for status changes; 1 marks a connect that merely reapplies rights.
    std::uint8_t reapply;
    // evtType and file name of the one row; no row when evtType is 0.
    const char* evtType;
    const char* fileName;
};

// Lets gtest show a case by its name rather than by its raw bytes.
void PrintTo(const DeviceEventCase& c, std::ostream* out) {
    *out << c.name;
}

class QuickLogsDeviceEventTest : public QuickLogsTest,
                                 public ::testing::WithParamInterface<DeviceEventCase> {};

TEST_P(QuickLogsDeviceEventTest, ADeviceEventGivesItsRowWithTheDevicesIdentity) {
    const DeviceEventCase& c = GetParam();
    // Status changes carry the reapply byte in their own payload; mode and trust events use the
    // value-and-device payload.
    if (c.kind == event::kDeviceStatusChanged) {
        const DeviceStatusPayload payload{c.value, &stick, c.reapply};
        events->SendMessageW(c.kind, &payload, sizeof payload);
    } else {
        const DeviceValuePayload payload{c.value, &stick};
        events->SendMessageW(c.kind, &payload, sizeof payload);
    }
    Drain();
    std::string user, computer;
    // The expected user and computer are read from the settings at run time rather than written
    // into the test.
    settings->GetLogedOnUser(user);
    settings->GetComputerNameW(computer);
    // An evtType of "0" means the event must leave devices_log empty, as the reapplying connect
    // does.
    if (std::string(c.evtType) == "0") {
        EXPECT_TRUE(Rows().empty());
        return;
    }
    // Columns in kColumns order. The time is not pinned, the file-name column holds the trust
    // level for TrustLevel3, and the hash and name type stay empty and 0 for device events.
    EXPECT_THAT(Rows(), ElementsAre(ElementsAre(c.evtType, "1921", "21863", "AA11", "1", c.fileName,
                                                "0", "", ::testing::_, user, "1")));
    // Names, description and machine name are not among kColumns, so a second query checks them.
    const auto names = Query(*database,
                             "SELECT m_szVendorName, m_szProductName, m_szDescription, "
                             "m_szMachineName FROM devices_log");
    EXPECT_THAT(names, ElementsAre(ElementsAre("SanDisk", "Cruzer", "Disk drive", computer)));
}

// Mode 1 gives evtType 3, while modes 0 and 2 both give 4. Trust level 3 gives 10 with "3" as the
// file name, and level 0 gives 11.
INSTANTIATE_TEST_SUITE_P(
    Events, QuickLogsDeviceEventTest,
    ::testing::Values(DeviceEventCase{"Connected", event::kDeviceStatusChanged, 1, 0, "1", ""},
                      DeviceEventCase{"Disconnected", event::kDeviceStatusChanged, 2, 0, "2", ""},
                      DeviceEventCase{"ConnectedAgainOnlyToReapply", event::kDeviceStatusChanged, 1,
                                      1, "0", ""},
                      DeviceEventCase{"ModeAllowed", event::kDeviceModeChanged, 1, 0, "3", ""},
                      DeviceEventCase{"ModeReadOnly", event::kDeviceModeChanged, 2, 0, "4", ""},
                      DeviceEventCase{"ModeBlocked", event::kDeviceModeChanged, 0, 0, "4", ""},
                      DeviceEventCase{"TrustLevel3", event::kTrustedDevice, 3, 0, "10", "3"},
                      DeviceEventCase{"NotTrusted", event::kTrustedDevice, 0, 0, "11", ""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(QuickLogsTest, AReapplyIsLoggedAsSkippedAndEveryRowCarriesItsEventsIdInOrder) {
    // The reapplying connect writes no row, only the DEBUG skip line; the four rows come from the
    // login, the logoff and the two integrity reports.
    const DeviceStatusPayload reapply{1, &stick, 1};
    events->SendMessageW(event::kDeviceStatusChanged, &reapply, sizeof reapply);
    for (const int kind : {event::kUserLogin, event::kUserLogoff}) {
        const std::uint8_t one = 1;
        events->SendMessageW(kind, &one, 1);
    }
    // Two integrity reports with four-byte values 5 and 0.
    for (const std::uint32_t value : {5u, 0u})
        events->SendMessageW(event::kIntegrityReport, &value, 4);
    Drain();
    // The skip line names the event, its skip flag and device type, and ends with a numeric
    // eventId.
    EXPECT_THAT(Messages("DEBUG"),
                Contains(::testing::MatchesRegex(
                    "Event: 101 \\(connect\\) skip: true device type: 1, eventId: [0-9]+")));
    const auto rows = Query(*database,
                            "SELECT evtType, m_dwDeviceType, event_id FROM devices_log "
                            "ORDER BY rowid");
    ASSERT_EQ(rows.size(), 4u);
    // Joining the four evtType values checks both the values and their order in one comparison.
    EXPECT_EQ(rows[0][0] + rows[1][0] + rows[2][0] + rows[3][0], "23333435");
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][1], "0") << "no device, no device type";
        if (i > 0) {
            // Each row's event_id is one above the previous row's, so ids follow the order in
            // which the logged events were posted.
            EXPECT_EQ(std::stoull(rows[i][2]), std::stoull(rows[i - 1][2]) + 1);
        }
    }
}

TEST_F(QuickLogsTest, SilentModeWritesNoRowAndAnyOtherModeDoes) {
    const DeviceStatusPayload connected{1, &stick, 0};
    // Mode 1 writes nothing. The second pass with mode 2 adds the only row, so the total goes from
    // 0 to 1.
    for (const plat::DWORD mode : {1u, 2u}) {
        ASSERT_TRUE(settings->PutDword(setting::kModeSpecial, mode));
        events->SendMessageW(event::kDeviceStatusChanged, &connected, sizeof connected);
        Drain();
        EXPECT_EQ(Rows().size(), mode == 1 ? 0u : 1u) << "mode.special " << mode;
    }
}

TEST_F(QuickLogsTest, AUsedOfflinePasswordIsLoggedWithTheConsolesDeviceAndThePassword) {
    // Zero-initialised, so each fixed-size text field still ends in a NUL after strcpy.
    OtpUsedPayload payload{};
    std::strcpy(payload.password, "7H3K-99QZ");
    payload.deviceType = 1;
    payload.vendorId = 0x951;
    payload.productId = 0x1666;
    std::strcpy(payload.serialNumber, "AA11");
    std::strcpy(payload.vendorName, "Kingston");
    std::strcpy(payload.productName, "DataTraveler");
    events->SendMessageW(event::kOtpUsed, &payload, sizeof payload);
    Drain();
    // Vendor 0x951 and product 0x1666 show as 2385 and 5734. The password lands in the file-name
    // column and m_bEnabled is 0.
    EXPECT_THAT(Rows(), ElementsAre(ElementsAre("22", "2385", "5734", "AA11", "0", "7H3K-99QZ", "0",
                                                "", ::testing::_, ::testing::_, "1")));
}

// loggedName is the name the row must show; digested says whether its hash column holds the
// content's MD5.
struct FileCase {
    const char* name;
    std::uint32_t operation;
    const char16_t* fileName;
    const char16_t* secondFileName;
    const char* loggedName;
    bool digested;
};

void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.name;
}

class QuickLogsFileTest : public QuickLogsTest, public ::testing::WithParamInterface<FileCase> {};

// report.txt holds "quarterly figures\n" on drive C:; a Clipboard file lies beside it too, so
// that only the name decides whether it is digested.
TEST_P(QuickLogsFileTest, AFileOperationIsLoggedWithItsOwnTimeAndItsDigestUnlessDeleted) {
    const FileCase& c = GetParam();
    // Both files hold the same 18 bytes, so a digested case expects one hash whichever of them is
    // read.
    std::ofstream(machine.driveC() / "report.txt") << "quarterly figures\n";
    std::ofstream(machine.driveC() / "clipboard") << "quarterly figures\n";
    // Zero-initialised; its text fields are filled through StoreRecordText.
    FileOperationRecord record{};
    record.device = &stick;
    record.operation = c.operation;
    StoreRecordText(record.fileName, c.fileName);
    StoreRecordText(record.secondFileName, c.secondFileName);
    StoreRecordText(record.userName, u"alice");
    StoreRecordText(record.machineName, u"WS-0042");
    StoreRecordText(record.fileTypeDescription, u"Text Document");
    // 18 is the length of the text written above, and it is expected in the m_dwFileNameType
    // column.
    record.fileSize = 18;
    // The fields run year, month, day of week, day, hour, minute, second, milliseconds, and the
    // stamped time leaves out the day of week.
    record.time = {2016, 6, 4, 16, 12, 34, 56, 0};
    events->SendMessageW(event::kFileOperation, &record, sizeof record);
    Drain();
    // The row keeps the record's own time rather than the logging time, and it carries the digest
    // only when the case expects one.
    EXPECT_THAT(Rows(), ElementsAre(ElementsAre(
                            std::to_string(c.operation), "1921", "21863", "AA11", "1", c.loggedName,
                            "18", c.digested ? "a447a2b93d8aff5835ff48f866fee39e" : "",
                            "2016-06-16 12:34:56", "alice", "1")));
    // Machine name and file type description come from the record, not from the settings.
    EXPECT_THAT(Query(*database, "SELECT m_szMachineName, m_szFileType FROM devices_log"),
                ElementsAre(ElementsAre("WS-0042", "Text Document")));
}

// In the rename, operation 8, the second name is both shown and hashed. gone.txt does not exist,
// so it gets no digest. The exact name Clipboard is never digested, while C:\clipboard differs
// only in case and is hashed as a path.
INSTANTIATE_TEST_SUITE_P(
    Operations, QuickLogsFileTest,
    ::testing::Values(FileCase{"Written", 6, u"C:\\report.txt", u"", "C:\\report.txt", true},
                      FileCase{"Deleted", 9, u"C:\\report.txt", u"", "C:\\report.txt", false},
                      FileCase{"RenamedShowsAndDigestsTheNewName", 8, u"C:\\old.txt",
                               u"C:\\report.txt", "C:\\report.txt", true},
                      FileCase{"GoneBeforeItsDigest", 6, u"C:\\gone.txt", u"", "C:\\gone.txt",
                               false},
                      FileCase{"Clipboard", 6, u"Clipboard", u"", "Clipboard", false},
                      FileCase{"ANameDifferingFromClipboardOnlyInCaseIsAPath", 6, u"C:\\clipboard",
                               u"", "C:\\clipboard", true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
