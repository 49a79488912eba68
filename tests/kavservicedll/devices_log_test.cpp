// The devices log over a real database: rows with their accounted size, pruning by size and by
// age when it is due, and the console's pages and counts, whose outside SQL can only read.
#include "kavservicedll/storage/DevicesLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database_test_support.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/storage/SQLManager.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/text.h"
#include "platform/time.h"

namespace {

using dbtest::Query;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

DevicesLogRow Row(std::uint64_t eventId, std::uint32_t evtType, std::string time,
                  std::string fileName = {}) {
    DevicesLogRow row;
    row.m_dwPid = 0x5567;
    row.m_dwVid = 0x781;
    row.m_szSerialNo = "SERIAL" + std::to_string(eventId % 3);
    row.m_bEnabled = 1;
    row.m_sysTime = std::move(time);
    row.evtType = evtType;
    row.m_szFileName = std::move(fileName);
    row.event_id = eventId;
    row.field_size = row.AccountedSize();
    return row;
}

// The local time `hours` hours before now, as the log writes times.
std::string HoursAgo(int hours) {
    plat::time::SYSTEMTIME now;
    plat::time::GetLocalTime(now);
    plat::time::FILETIME ft;
    plat::time::SystemTimeToFileTime(now, ft);
    const std::uint64_t shifted =
        plat::time::ToUint64(ft) - static_cast<std::uint64_t>(hours) * 36'000'000'000ULL;
    plat::time::SYSTEMTIME then;
    plat::time::FileTimeToSystemTime(plat::time::FromUint64(shifted), then);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", then.wYear, then.wMonth,
                  then.wDay, then.wHour, then.wMinute, then.wSecond);
    return text;
}

class DevicesLogTest : public dbtest::DatabaseTest {
protected:
    DevicesLogTest() : database(*logger), settings(*logger), log(database, settings, *logger) {
        database.CreateOrUpgradeTable(CDevicesTable());
        database.CreateOrUpgradeTable(CDevicesLogTable());
    }

    // Rows written as they were stored by an earlier run: no pruning is involved.
    void Store(const std::vector<DevicesLogRow>& rows) {
        database.beginTransaction();
        for (const DevicesLogRow& row : rows) database.ExecQuery(CDevicesLogTable(row).RowSql());
        database.commitTransaction();
    }

    std::vector<std::string> EventIds() {
        std::vector<std::string> ids;
        for (const auto& row :
             Query(database, "SELECT event_id FROM devices_log ORDER BY event_id"))
            ids.push_back(row[0]);
        return ids;
    }

    std::string Count() { return Query(database, "SELECT count(*) FROM devices_log")[0][0]; }

    CSQLManager database;
    ApplicationSettings settings;
    DevicesLog log;
};

TEST_F(DevicesLogTest, ARowIsStoredWithItsAccountedSizeAndItsTextsQuoted) {
    DevicesLogRow row = Row(7, 6, "2026-03-07 14:05:09", "E:\\it's.txt");
    row.m_szFileHash = "d41d8cd98f00b204e9800998ecf8427e";
    row.m_bEnabled = 9;  // not a mode: written as 0
    row.field_size = 0;
    log.AddRecord(row);
    const auto rows = Query(database,
                            "SELECT m_szFileName, field_size, m_bEnabled, m_sysTime, event_id "
                            "FROM devices_log");
    const std::string expectedSize = std::to_string(56 + std::string("SERIAL1").size() +
                                                    std::string("E:\\it's.txt").size() + 32);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(rows[0],
                ElementsAre("E:\\it's.txt", expectedSize, "0", "2026-03-07 14:05:09", "7"));
    EXPECT_EQ(log.TotalSize(), std::stoull(expectedSize));
}

struct PruneCase {
    const char* name;
    std::optional<plat::DWORD> type;
    std::optional<plat::DWORD> value;
    // Rows kept of the stored ones: those from this position on (by event id).
    size_t keptFrom;
};

void PrintTo(const PruneCase& c, std::ostream* out) {
    *out << c.name;
}

class DevicesLogPruneTest : public DevicesLogTest,
                            public ::testing::WithParamInterface<PruneCase> {};

// The first row after a start prunes: 3 MiB of stored rows against the case's settings. The
// rows are a day apart and half a day off whole days, so that pruning by age has a clear cut
// however long the rows take to store.
TEST_P(DevicesLogPruneTest, TheFirstRowAfterAStartPrunesAsTheSettingsSay) {
    const PruneCase& c = GetParam();
    if (c.type) {
        ASSERT_TRUE(settings.PutDword(setting::kPruneType, *c.type));
    }
    if (c.value) {
        ASSERT_TRUE(settings.PutDword(setting::kPruneValue, *c.value));
    }
    // 48 rows of 64 KiB: 3 MiB, the oldest 47.5 days old, one day apart.
    std::vector<DevicesLogRow> rows;
    for (int i = 0; i < 48; ++i) {
        DevicesLogRow row =
            Row(100 + i, 1, HoursAgo((48 - i) * 24 - 12), std::string(65536 - 63, 'x'));
        rows.push_back(row);
    }
    Store(rows);

    log.AddRecord(Row(1000, 2, HoursAgo(0)));

    std::vector<std::string> expected;
    for (size_t i = c.keptFrom; i < 48; ++i) expected.push_back(std::to_string(100 + i));
    expected.push_back("1000");
    EXPECT_EQ(EventIds(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DevicesLogPruneTest,
    ::testing::Values(
        // Missing settings: 1024 MiB by size, far above 3 MiB.
        PruneCase{"MissingSettingsKeepA3MiBLog", std::nullopt, std::nullopt, 0},
        // 2 MiB holds 32 rows of 64 KiB: passes of 1, 2 ... 6 oldest rows delete 21.
        PruneCase{"BySizeTo2MiB", 1, 2, 21},
        PruneCase{"BySizeWhenOnlyTheValueIsSet", std::nullopt, 2, 21},
        PruneCase{"ValueZeroNeverPrunes", 1, 0, 0},
        // A limit of 4 GiB must not wrap around to nothing and empty the log.
        PruneCase{"LimitOf4GiBKeepsEverything", 1, 4096, 0},
        // Older than 30 days: the rows 47.5 to 30.5 days old.
        PruneCase{"ByAgeOf30Days", 2, 30, 18}, PruneCase{"AnUnknownTypeNeverPrunes", 3, 2, 0}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(DevicesLogTest, EachPassOfPruningBySizeIsLoggedWithTheNumberOfRowsItDeletes) {
    std::vector<DevicesLogRow> rows;
    for (int i = 0; i < 40; ++i)
        rows.push_back(Row(i + 1, 1, "2026-01-01 00:00:00", std::string(65536 - 63, 'x')));
    Store(rows);
    log.PruneLogSize(2);
    // 40 rows of 64 KiB against 2 MiB (32 rows): passes of 1, 2, 3 and 4 rows leave 30.
    EXPECT_EQ(Count(), "30");
    std::vector<std::string> passes;
    for (const std::string& message : Messages("DEBUG"))
        if (message.starts_with("Logs size is: ")) passes.push_back(message);
    EXPECT_THAT(passes,
                ElementsAre("Logs size is: 2621440 and max allowed size is: 2097152. Deleting 1 "
                            "records",
                            "Logs size is: 2555904 and max allowed size is: 2097152. Deleting 2 "
                            "records",
                            "Logs size is: 2424832 and max allowed size is: 2097152. Deleting 3 "
                            "records",
                            "Logs size is: 2228224 and max allowed size is: 2097152. Deleting 4 "
                            "records"));
}

class DevicesLogQueryTest : public DevicesLogTest {
protected:
    void SetUp() override {
        // Connections (1) and file events (6 and 9) over three days.
        Store({Row(1, 1, "2026-03-01 10:00:00"), Row(2, 6, "2026-03-01 10:05:00", "E:\\a.txt"),
               Row(3, 1, "2026-03-02 10:00:00"), Row(4, 9, "2026-03-02 11:00:00", "E:\\a.txt"),
               Row(5, 1, "2026-03-03 09:00:00")});
        database.ExecQuery(
            "INSERT INTO devices (m_dwPid, m_dwVid, m_szSerialNo, m_szUserDescription, "
            "m_dwDeviceType) VALUES (21863, 1921, 'SERIAL1', 'finance stick', 1)");
    }

    // The times (5th column) of a page's rows, each row checked for its 20 columns.
    static std::vector<std::string> Times(const std::optional<std::u16string>& page) {
        std::vector<std::string> times;
        if (!page) return times;
        const std::string text = plat::text::ToUtf8(*page);
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::vector<std::string> columns;
            std::string line = text.substr(start, end - start);
            for (size_t from = 0, tab;; from = tab + 1) {
                tab = line.find('\t', from);
                columns.push_back(
                    line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
                if (tab == std::string::npos) break;
            }
            EXPECT_EQ(columns.size(), 20u) << line;
            times.push_back(columns.size() > 4 ? columns[4] : line);
        }
        return times;
    }
};

struct PageCase {
    const char* name;
    const char16_t* filter;
    std::optional<std::vector<std::string>> times;  // none: no answer at all
};

void PrintTo(const PageCase& c, std::ostream* out) {
    *out << c.name;
}

class DevicesLogPageTest : public DevicesLogQueryTest,
                           public ::testing::WithParamInterface<PageCase> {};

TEST_P(DevicesLogPageTest, AFilterSelectsItsPage) {
    const PageCase& c = GetParam();
    const std::optional<std::u16string> page = log.QueryFiltered(c.filter);
    ASSERT_EQ(page.has_value(), c.times.has_value());
    if (page) {
        EXPECT_EQ(Times(page), *c.times);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Filters, DevicesLogPageTest,
    ::testing::Values(
        PageCase{"EveryRow", u"*:*:",
                 std::vector<std::string>{"2026-03-01 10:00:00", "2026-03-01 10:05:00",
                                          "2026-03-02 10:00:00", "2026-03-02 11:00:00",
                                          "2026-03-03 09:00:00"}},
        PageCase{"ConnectionsNewestFirst", u"0:10:WHERE:dl.evtType = 1:ORDER:dl.m_sysTime DESC",
                 std::vector<std::string>{"2026-03-03 09:00:00", "2026-03-02 10:00:00",
                                          "2026-03-01 10:00:00"}},
        PageCase{"OffsetAndLimit", u"1:2:ORDER:dl.event_id",
                 std::vector<std::string>{"2026-03-01 10:05:00", "2026-03-02 10:00:00"}},
        PageCase{"ConditionWithoutOrder", u"*:*:WHERE:dl.m_szFileName = 'E:\\a.txt'",
                 std::vector<std::string>{"2026-03-01 10:05:00", "2026-03-02 11:00:00"}},
        PageCase{"ConditionThatReadsAnotherTable",
                 u"*:*:WHERE:dl.m_szSerialNo IN (SELECT m_szSerialNo FROM devices):",
                 std::vector<std::string>{"2026-03-01 10:00:00", "2026-03-02 11:00:00"}},
        PageCase{"NoColon", u"everything", std::nullopt},
        PageCase{"OneColonOnly", u"0:10", std::nullopt}, PageCase{"Empty", u"", std::nullopt},
        PageCase{"AConditionThatDoesNotPrepare", u"*:*:WHERE:no_such_column = 1", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(DevicesLogQueryTest, ARowShowsItsIdsInHexadecimalAndTheDevicesOwnDescription) {
    const std::optional<std::u16string> page = log.QueryFiltered(u"0:1:WHERE:dl.event_id = 4");
    ASSERT_TRUE(page);
    EXPECT_EQ(plat::text::ToUtf8(*page),
              "5567\t0781\tSERIAL1\t1\t2026-03-02 11:00:00\t9\t\t\t\t\t\t\t0\tE:\\a.txt\t1\t" +
                  std::to_string(Row(4, 9, "", "E:\\a.txt").AccountedSize()) +
                  "\tfinance stick\t1\t\t\n");
}

struct RequestCase {
    const char* name;
    const char16_t* request;
    const char16_t* answer;
};

void PrintTo(const RequestCase& c, std::ostream* out) {
    *out << c.name;
}

class DevicesLogRequestTest : public DevicesLogQueryTest,
                              public ::testing::WithParamInterface<RequestCase> {};

TEST_P(DevicesLogRequestTest, TheConsolesRequestGetsItsAnswer) {
    EXPECT_EQ(plat::text::ToUtf8(log.HandleLogRequest(GetParam().request)),
              plat::text::ToUtf8(GetParam().answer));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DevicesLogRequestTest,
    ::testing::Values(
        RequestCase{"CountOfFileEvents", u"GET:LOG:COUNT:WHERE:dl.evtType IN (5, 6, 7, 8, 9)",
                    u"2"},
        RequestCase{"CountOfEveryRow", u"GET:LOG:COUNT:", u"5"},
        RequestCase{"PageOfOne", u"GET:LOG:FILTER:0:1:WHERE:dl.evtType = 9",
                    u"5567\t0781\tSERIAL1\t1\t2026-03-02 11:00:00\t9\t\t\t\t\t\t\t0\tE:\\a.txt\t1\t"
                    u"71\tfinance stick\t1\t\t\n"},
        RequestCase{"NeitherCountNorFilter", u"GET:LOG:CLEAR", u""},
        RequestCase{"PrefixesAreCaseSensitive", u"GET:LOG:count:", u""},
        RequestCase{"NotALogRequest", u"GET:DEVICES", u""},
        RequestCase{"ACountThatFails", u"GET:LOG:COUNT:WHERE:no_such_column", u""}),
    [](const auto& test) { return std::string(test.param.name); });

// Conditions and orderings come from the console as SQL text; whatever they hold, they only
// read: a second statement, a write or an attachment is refused and changes nothing.
TEST_F(DevicesLogQueryTest, ConditionsAndOrderingsThatWouldWriteAreRefusedAndChangeNothing) {
    const std::string attached = (machine.root() / "stolen.db").string();
    const std::u16string requests[] = {
        u"GET:LOG:FILTER:*:*:WHERE:1=1; DELETE FROM devices_log",
        u"GET:LOG:FILTER:*:*:WHERE:1=1; DROP TABLE devices; --",
        u"GET:LOG:FILTER:*:*:ORDER:dl.event_id; UPDATE devices_log SET evtType = 0",
        u"GET:LOG:COUNT:WHERE:1; DELETE FROM devices_log",
        u"GET:LOG:COUNT:WHERE:1; INSERT INTO devices_log (event_id) VALUES (99)",
        u"GET:LOG:COUNT:WHERE:1; ATTACH DATABASE '" + plat::text::ToUtf16(attached) +
            u"' AS stolen",
        u"GET:LOG:COUNT:WHERE:1; PRAGMA journal_mode = DELETE",
    };
    const dbtest::Rows before = Query(database, "SELECT * FROM devices_log ORDER BY event_id");
    for (const std::u16string& request : requests) {
        EXPECT_EQ(plat::text::ToUtf8(log.HandleLogRequest(request)), "")
            << plat::text::ToUtf8(request);
    }
    EXPECT_EQ(Query(database, "SELECT * FROM devices_log ORDER BY event_id"), before);
    EXPECT_EQ(Query(database, "SELECT count(*) FROM devices")[0][0], "1");
    EXPECT_EQ(Query(database, "PRAGMA journal_mode")[0][0], "wal");
    EXPECT_FALSE(std::filesystem::exists(attached));
    // The connection is left as it was: the next ordinary statement still writes.
    log.AddRecord(Row(6, 1, "2026-03-04 09:00:00"));
    EXPECT_EQ(Count(), "6");
}

// A condition or ordering of the console runs with the database lock held: one that would never
// end, or would build a value of hundreds of megabytes, is stopped and answers nothing at all
// (not the rows read before it stopped), and the connection keeps its own bounds afterwards.
TEST_F(DevicesLogQueryTest, AConditionThatWouldNeverEndOrGrowWithoutBoundAnswersNothing) {
    constexpr char16_t kEndless[] =
        u"(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c)";
    const std::u16string requests[] = {
        u"GET:LOG:COUNT:WHERE:1 = " + std::u16string(kEndless),
        // The first two rows pass before the third one starts the endless part.
        u"GET:LOG:FILTER:*:*:WHERE:dl.event_id < 3 OR " + std::u16string(kEndless) + u" > 0:",
        u"GET:LOG:FILTER:*:*:WHERE:length(printf('%.*c', 500000000, 'x')) > 0:",
        u"GET:LOG:COUNT:WHERE:length(randomblob(500000000)) > 0",
    };
    for (const std::u16string& request : requests)
        EXPECT_EQ(plat::text::ToUtf8(log.HandleLogRequest(request)), "")
            << plat::text::ToUtf8(request);
    EXPECT_EQ(plat::text::ToUtf8(log.HandleLogRequest(u"GET:LOG:COUNT:")), "5");
    EXPECT_EQ(Query(database, "SELECT length(printf('%.*c', 2000000, 'x'))")[0][0], "2000000");
}

}  // namespace
