/*
 * Tests of CEvtMan, the event manager that numbers posted events, copies their data and hands them
 * to subscribers on a worker thread. Each test starts a manager with Start over a temporary
 * machine's database and logger. It subscribes RecordEvent with a Subscriber as context and posts
 * with SendMessageW, then waits on a shared Deliveries list for what the handlers saw. A Gate
 * holds the worker inside one handler so that later posts pile up in the queue. The tests cover
 * delivery order, ids, copying, logging, where the counter starts, transactions around bursts,
 * shutdown, unsubscription and the length of each kind's record.
 */
#include "kavservicedll/events/EvtMan.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/events/FileOperationRecord.h"
#include "kavservicedll/storage/SQLManager.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/paths.h"
#include "platform/time.h"
#include "support/command.h"
#include "support/fixed_clock.h"
#include "support/temp_machine.h"

namespace {

using namespace std::chrono_literals;

// The upper bound for every wait in these tests; a wait that runs out returns false instead of
// hanging the test.
constexpr auto kBound = 10s;
// Windows paths on the temporary machine: the executable the logger is created for, the switch
// file that turns logging on, and the log file the tests read back.
constexpr char16_t kExe[] = u"C:\\Program Files\\Kestrova\\QOR\\QORService.exe";
constexpr char16_t kEnableLogging[] = u"C:\\Program Files\\Kestrova\\QOR\\enable.logging";
constexpr char16_t kKavLog[] =
    u"C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\Kestrova\\QOR\\kav.log";
// The low 27 bits, (1 << 27) - 1; a random starting base must have all of them clear.
constexpr std::uint64_t kLow27Bits = (std::uint64_t{1} << 27) - 1;

// Maps a Windows path to the host file that the temporary machine keeps for it.
std::filesystem::path Host(std::u16string_view windowsPath) {
    return *plat::paths::ToHost(windowsPath);
}

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string, because
// the failed stream adds nothing to `content`.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Whether `log` holds the whole line "MM-DD hh:mm:ss.mmm <thread> <level> <message>
// [<site>:<line>]".
bool HasLine(const std::string& log, std::string_view level, std::string_view message,
             std::string_view site) {
    // Checks each line on its own. Lines that do not start with a full timestamp and thread number
    // are skipped.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        unsigned month, day, hour, minute, second, millis, thread;
        int stampEnd = 0;
        // Requires all seven fields. %n is not counted, and it stores the offset after the thread
        // number and the spaces that follow it. For "03-14 09:05:07.123 42 INFO ..." `stampEnd`
        // points at the "I".
        if (std::sscanf(line.c_str(), "%2u-%2u %2u:%2u:%2u.%3u %u %n", &month, &day, &hour, &minute,
                        &second, &millis, &thread, &stampEnd) != 7)
            continue;
        std::string expected(level);
        // The level is padded to six characters and then followed by one more space. "INFO"
        // becomes "INFO" plus three spaces, the form the other tests search the raw log for.
        expected.resize(6, ' ');
        expected.append(" ").append(message).append(" [").append(site).append(":");
        const std::string_view rest = std::string_view(line).substr(stampEnd);
        if (!rest.starts_with(expected) || !rest.ends_with("]")) continue;
        // What lies between "<site>:" and the closing "]" must be a non-empty run of digits, the
        // source line number. Any other tail rejects the line.
        const std::string_view number =
            rest.substr(expected.size(), rest.size() - expected.size() - 1);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos)
            return true;
    }
    return false;
}

// What one handler saw of one event. Equality ignores `time` and `hasData`, so expected lists can
// leave them default. Times are checked apart from the rest, and `hasData` only in the
// record-length test.
struct Delivery {
    std::string subscriber;
    int kind = 0;
    std::uint64_t id = 0;
    plat::time::SYSTEMTIME time;
    bool hasData = false;
    std::vector<std::uint8_t> payload;  // the first `readBytes` bytes of the copy

    bool operator==(const Delivery& other) const {
        return subscriber == other.subscriber && kind == other.kind && id == other.id &&
               payload == other.payload;
    }
};

std::ostream& operator<<(std::ostream& out, const Delivery& d) {
    return out << d.subscriber << ":" << d.kind << "#" << d.id << "(" << d.payload.size() << ")";
}

// What the handlers saw, across threads.
class Deliveries {
public:
    void Add(Delivery delivery) {
        std::lock_guard hold(lock_);
        list_.push_back(std::move(delivery));
    }
    std::vector<Delivery> Get() const {
        std::lock_guard hold(lock_);
        return list_;
    }
    size_t size() const {
        std::lock_guard hold(lock_);
        return list_.size();
    }
    // Polls every 5 ms until at least `count` deliveries are in, or gives up after kBound.
    bool WaitFor(size_t count) const {
        return WaitUntil([&] { return size() >= count; }, kBound, 5ms);
    }

private:
    mutable std::mutex lock_;
    std::vector<Delivery> list_;
};

// One subscription: records each event it gets, then runs its action.
struct Subscriber {
    std::string name;
    // Not owned; several subscribers usually share one list, so the order across them can be
    // checked.
    Deliveries* deliveries;
    // How many bytes the handler reads from the event's data. This length is set per kind to match
    // its record, and the manager's copy must be at least that long.
    size_t readBytes = 0;
    // Runs after the delivery is recorded, so a blocking action still leaves its event counted.
    std::function<void(const EventRecord&)> action;
};

// The one callback passed to Subscribe; the context pointer is the Subscriber it was subscribed
// with.
void RecordEvent(const EventRecord& record, void* context) {
    auto& subscriber = *static_cast<Subscriber*>(context);
    Delivery delivery;
    delivery.subscriber = subscriber.name;
    delivery.kind = record.kind;
    delivery.id = record.id;
    delivery.time = record.time;
    delivery.hasData = record.data != nullptr;
    if (record.data) {
        const auto* bytes = static_cast<const std::uint8_t*>(record.data);
        // Reads exactly `readBytes` bytes, whatever size was posted. The record-length test relies
        // on this to show how long the manager's copy is.
        delivery.payload.assign(bytes, bytes + subscriber.readBytes);
    }
    subscriber.deliveries->Add(std::move(delivery));
    if (subscriber.action) subscriber.action(record);
}

// Holds the worker inside a handler until opened, so that posts pile up in the queue.
class Gate {
public:
    // Marks the worker as inside and wakes WaitEntered, then blocks until Open. After kBound it
    // goes on regardless, so a failed test cannot hang the worker for ever.
    void Pass() {
        std::unique_lock hold(lock_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(hold, kBound, [&] { return open_; });
    }
    // True once a handler has reached Pass; false if none did within kBound.
    bool WaitEntered() {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, kBound, [&] { return entered_; });
    }
    void Open() {
        std::lock_guard hold(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// A fresh model with a database holding empty devices_log and event_sequence tables, and a log
// that the manager and the database write to.
class EvtManTest : public ::testing::Test {
public:
    // The switch file is written before Logger::Create, so the logger starts enabled and writes
    // kav.log. The two tables are created here, empty, for every test.
    EvtManTest() {
        const auto switchFile = Host(kEnableLogging);
        std::filesystem::create_directories(switchFile.parent_path());
        std::ofstream(switchFile).put('\n');
        log_ = Logger::Create(kExe);
        database_ = std::make_unique<CSQLManager>(*log_);
        database_->CreateOrUpgradeTable(CDevicesLogTable());
        database_->CreateOrUpgradeTable(CEventSequenceTable());
    }

    // Checked before each test body, so a disabled log or a closed database stops the test before
    // it reads either.
    void SetUp() override {
        ASSERT_TRUE(log_->enabled());
        ASSERT_TRUE(database_->IsOpen());
    }

    // A manager reads its starting id when it is created, so every devices_log or event_sequence
    // row a test prepares must be written before Start.
    std::unique_ptr<CEvtMan> Start() { return std::make_unique<CEvtMan>(*database_, *log_); }

    // A devices_log row carrying the event id; the other columns do not matter here.
    void LogRow(std::uint64_t eventId) {
        // Only event_id matters. The manager starts counting after the largest id in the log: with
        // a last id of 41 the first event is 43.
        DevicesLogRow row;
        row.event_id = eventId;
        ASSERT_TRUE(database_->ExecQuery(CDevicesLogTable(row).RowSql()));
    }
    void SequenceRow(const std::string& name, std::uint64_t value) {
        CEventSequenceTable table;
        table.seq_name = name;
        table.seq_val = value;
        ASSERT_TRUE(database_->ExecQuery(table.RowSql()));
    }

    std::string Log() const { return ReadText(Host(kKavLog)); }

    // The id the first event of a freshly started manager gets.
    std::uint64_t FirstEventId() {
        Deliveries seen;
        Subscriber probe{"probe", &seen};
        // Declared after `seen` and `probe`, so the manager is destroyed first, and its worker
        // never outlives the subscriber it calls.
        const auto manager = Start();
        manager->Subscribe(event::kRightsListChanged, RecordEvent, &probe);
        manager->SendMessageW(event::kRightsListChanged, nullptr, 0);
        return seen.WaitFor(1) ? seen.Get()[0].id : 0;
    }

    TempMachine machine_;
    std::unique_ptr<Logger> log_;
    std::unique_ptr<CSQLManager> database_;
};

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> bytes;
    for (int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

TEST_F(EvtManTest, DeliversCopiesInPostingOrderToTheKindsSubscribersInSubscriptionOrder) {
    // A fixed clock, so every delivery carries exactly the time that GetLocalTime returns
    // afterwards.
    FixedClock clock;
    LogRow(41);
    Deliveries seen;
    Gate gate;
    // The first event stops the worker here, so the four posts that follow wait in the queue until
    // the gate opens.
    Subscriber held{"held", &seen, 0, [&](const EventRecord&) { gate.Pass(); }};
    Subscriber status1{"status-1", &seen, 13};
    Subscriber rights{"rights", &seen, 4};
    Subscriber status2{"status-2", &seen, 13};
    // Reads a whole FileOperationRecord, the size of the shared buffer.
    Subscriber file{"file", &seen, sizeof(FileOperationRecord)};
    const auto manager = Start();
    manager->Subscribe(event::kDeviceModeChanged, RecordEvent, &held);
    manager->Subscribe(event::kDeviceStatusChanged, RecordEvent, &status1);
    manager->Subscribe(event::kRightsListChanged, RecordEvent, &rights);
    manager->Subscribe(event::kDeviceStatusChanged, RecordEvent, &status2);
    manager->Subscribe(event::kFileOperation, RecordEvent, &file);

    manager->SendMessageW(event::kDeviceModeChanged, nullptr, 0);
    ASSERT_TRUE(gate.WaitEntered());
    // The publisher's buffer is reused at once after each post: handlers must see the copy.
    std::vector<std::uint8_t> buffer(sizeof(FileOperationRecord));
    const auto post = [&](int kind, const std::vector<std::uint8_t>& payload) {
        std::copy(payload.begin(), payload.end(), buffer.begin());
        manager->SendMessageW(kind, buffer.data(), static_cast<std::uint32_t>(payload.size()));
        // Overwrites the buffer after each post, so a handler that read the caller's memory
        // instead of the copy would see 0xEE bytes.
        std::fill(buffer.begin(), buffer.end(), 0xEE);
    };
    const auto status = Bytes({1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0});
    const auto changed = Bytes({0, 0, 0, 0});
    const auto disconnected = Bytes({2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 1});
    std::vector<std::uint8_t> fileRecord(sizeof(FileOperationRecord));
    for (size_t i = 0; i < fileRecord.size(); ++i) fileRecord[i] = static_cast<std::uint8_t>(i);
    post(event::kDeviceStatusChanged, status);
    post(event::kRightsListChanged, changed);
    post(event::kDeviceStatusChanged, disconnected);
    post(event::kFileOperation, fileRecord);
    gate.Open();

    // Ids are given per post, not per delivery, so both status subscribers see the same id. Log
    // row 41 puts the held event at 43 and the four queued posts at 44 to 47.
    const std::vector<Delivery> expected = {
        {"held", event::kDeviceModeChanged, 43},
        {"status-1", event::kDeviceStatusChanged, 44, {}, true, status},
        {"status-2", event::kDeviceStatusChanged, 44, {}, true, status},
        {"rights", event::kRightsListChanged, 45, {}, true, changed},
        {"status-1", event::kDeviceStatusChanged, 46, {}, true, disconnected},
        {"status-2", event::kDeviceStatusChanged, 46, {}, true, disconnected},
        {"file", event::kFileOperation, 47, {}, true, fileRecord},
    };
    ASSERT_TRUE(seen.WaitFor(expected.size()));
    EXPECT_EQ(seen.Get(), expected);

    plat::time::SYSTEMTIME now;
    plat::time::GetLocalTime(now);
    for (const Delivery& d : seen.Get()) {
        // SYSTEMTIME is compared byte for byte, so every field must match the fixed clock.
        EXPECT_EQ(std::memcmp(&d.time, &now, sizeof now), 0) << d << " carries another time";
    }
}

// Four threads post 300 events each at once. The ids must run without gaps in delivery order, and
// each thread's own sequence must arrive in the order it was posted.
TEST_F(EvtManTest, EventsOfConcurrentPublishersGetConsecutiveIdsAndKeepEachPublishersOrder) {
    constexpr int kPublishers = 4;
    constexpr int kPosts = 300;
    Deliveries seen;
    Subscriber rights{"rights", &seen, 4};
    const auto manager = Start();
    manager->Subscribe(event::kRightsListChanged, RecordEvent, &rights);

    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([&, p] {
            for (int i = 0; i < kPosts; ++i) {
                // Each payload carries its publisher's index and that publisher's running count.
                const std::uint16_t payload[2] = {static_cast<std::uint16_t>(p),
                                                  static_cast<std::uint16_t>(i)};
                manager->SendMessageW(event::kRightsListChanged, payload, sizeof payload);
            }
        });
    }
    for (std::thread& publisher : publishers) publisher.join();
    ASSERT_TRUE(seen.WaitFor(kPublishers * kPosts));

    const std::vector<Delivery> all = seen.Get();
    ASSERT_EQ(all.size(), static_cast<size_t>(kPublishers * kPosts));
    std::vector<int> next(kPublishers, 0);
    for (size_t i = 0; i < all.size(); ++i) {
        if (i > 0) {
            // Consecutive ids in delivery order mean that the numbering and the queueing happen in
            // the same order for every post.
            ASSERT_EQ(all[i].id, all[i - 1].id + 1) << "at delivery " << i;
        }
        std::uint16_t payload[2];
        std::memcpy(payload, all[i].payload.data(), sizeof payload);
        ASSERT_LT(payload[0], kPublishers);
        // `next` holds the count each publisher is expected to show next; a reordered or lost post
        // breaks the sequence.
        ASSERT_EQ(payload[1], next[payload[0]]++) << "publisher " << payload[0];
    }
}

// The gate holds the worker while two status events are queued. Their first handler posts a right
// change each time. Those posts land behind the second status event, so both status deliveries to
// both subscribers come before either applier delivery.
TEST_F(EvtManTest, AnEventPostedByAHandlerComesAfterTheCurrentEventReachedAllSubscribers) {
    LogRow(41);
    Deliveries seen;
    Gate gate;
    std::unique_ptr<CEvtMan> manager = Start();
    Subscriber held{"held", &seen, 0, [&](const EventRecord&) { gate.Pass(); }};
    Subscriber first{"first", &seen, 0, [&](const EventRecord&) {
                         manager->SendMessageW(event::kDeviceRightChanged, nullptr, 0);
                     }};
    Subscriber second{"second", &seen};
    Subscriber applier{"applier", &seen};
    manager->Subscribe(event::kDeviceModeChanged, RecordEvent, &held);
    manager->Subscribe(event::kDeviceStatusChanged, RecordEvent, &first);
    manager->Subscribe(event::kDeviceStatusChanged, RecordEvent, &second);
    manager->Subscribe(event::kDeviceRightChanged, RecordEvent, &applier);

    manager->SendMessageW(event::kDeviceModeChanged, nullptr, 0);
    ASSERT_TRUE(gate.WaitEntered());
    manager->SendMessageW(event::kDeviceStatusChanged, nullptr, 0);
    manager->SendMessageW(event::kDeviceStatusChanged, nullptr, 0);
    gate.Open();

    // Posted from the handlers of 44 and 45, so queued behind 45 and numbered after it.
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"held", 43},   {"first", 44},   {"second", 44},  {"first", 45},
        {"second", 45}, {"applier", 46}, {"applier", 47},
    };
    ASSERT_TRUE(seen.WaitFor(expected.size()));
    std::vector<std::pair<std::string, std::uint64_t>> actual;
    for (const Delivery& d : seen.Get()) actual.emplace_back(d.subscriber, d.id);
    EXPECT_EQ(actual, expected);
}

// Twenty kinds are posted, and only kIntegrityReport + 1 (711) has a subscriber. Each post is
// still numbered and logged with its kind's name, its id and its posted size. Kinds 706, 0 and -1
// are logged as unknown.
TEST_F(EvtManTest, EachPostIsLoggedWithTheKindsNameAndEventsWithoutSubscribersAreDropped) {
    struct Case {
        int kind;
        std::uint32_t size;
        const char* name;
    };
    const Case cases[] = {
        {101, 13, "device status changed"},
        {102, 12, "device mode changed"},
        {104, 12, "device re-check"},
        {105, 12, "trusted app found"},
        {201, 4, "rights list changed"},
        {202, 17, "device right changed"},
        {301, 8, "trusted device"},
        {401, 16, "list changed"},
        {601, 3154, "file operation"},
        {702, 0, "reboot needed"},
        {703, 524, "otp used"},
        {704, 0, "cf threat"},
        {705, 0, "uninstall"},
        {706, 3, "Unknown event!"},
        {707, 0, "user remediation"},
        {708, 1, "user login"},
        {709, 1, "user logoff"},
        {710, 0, "integrity report"},
        {0, 0, "Unknown event!"},
        {-1, 2, "Unknown event!"},
    };
    LogRow(41);
    Deliveries seen;
    Subscriber last{"last", &seen};
    const auto manager = Start();
    manager->Subscribe(event::kIntegrityReport + 1, RecordEvent, &last);

    // A single buffer of 0x5A bytes as long as one FileOperationRecord serves every case.
    const std::vector<std::uint8_t> payload(sizeof(FileOperationRecord), 0x5A);
    for (const Case& c : cases) manager->SendMessageW(c.kind, payload.data(), c.size);
    manager->SendMessageW(event::kIntegrityReport + 1, nullptr, 0);

    // Nothing subscribed to the others, so the worker dropped them and went on to the last.
    ASSERT_TRUE(seen.WaitFor(1));
    // The twenty dropped posts took ids 43 to 62, so the one delivered event gets 43 + 20 = 63.
    EXPECT_EQ(seen.Get(), (std::vector<Delivery>{{"last", 711, 43 + std::size(cases)}}));

    const std::string log = Log();
    // Logged ids go up by one in case order, since dropped events are numbered too.
    std::uint64_t id = 43;
    for (const Case& c : cases) {
        const std::string message = "Event: " + std::string(c.name) + "(" + std::to_string(c.kind) +
                                    "), " + std::to_string(id++) +
                                    ", size: " + std::to_string(c.size);
        // The site is followed by ":" and a line number, which HasLine accepts as any run of
        // digits.
        EXPECT_TRUE(HasLine(log, "INFO", message, "CEvtMan::SendMessageW EvtMan.cpp"))
            << message << "\n"
            << log;
    }
}

// Each case rebuilds the two tables, prepares rows and starts a fresh manager. With a last logged
// id of 41 the logged next id is 42 and the first event gets 43. A devices_log sequence of 1000
// gives 1001, then 1002. Everything else falls back to a random base, and the first event is then
// base + 1.
TEST_F(EvtManTest, CountingStartsAfterTheLogsLastEventOrTheStoredSequenceOrARandomBase) {
    struct Case {
        const char* name;
        std::function<void(EvtManTest&)> prepare;
        std::uint64_t firstId;  // 0: counted from the random base
        const char* logged;     // a line nextEventId must write, or null
    };
    const Case cases[] = {
        {"empty log, no sequence row", [](EvtManTest&) {}, 0, nullptr},
        {"last logged event 41",
         [](EvtManTest& t) {
             t.LogRow(7);
             t.LogRow(41);
             t.LogRow(12);
         },
         43, "INFO   Next event ID initialized to: 42 [CEvtMan::nextEventId"},
        {"sequence row used while the log is empty",
         [](EvtManTest& t) { t.SequenceRow("devices_log", 1000); }, 1002,
         "INFO   Next event ID initialized to: 1001 [CEvtMan::nextEventId"},
        {"the log wins over the sequence row",
         [](EvtManTest& t) {
             t.LogRow(41);
             t.SequenceRow("devices_log", 1000);
         },
         43, "Next event ID initialized to: 42"},
        {"sequence row of another table", [](EvtManTest& t) { t.SequenceRow("devices", 500); }, 0,
         nullptr},
        {"sequence row holding 0", [](EvtManTest& t) { t.SequenceRow("devices_log", 0); }, 0,
         nullptr},
        {"no devices_log table",
         [](EvtManTest& t) {
             t.database_->ExecQuery("DROP TABLE devices_log;");
             t.SequenceRow("devices_log", 1000);
         },
         0, "ERROR  Failed to create statement: 1 [CEvtMan::QueryNumber"},
        {"no event_sequence table",
         [](EvtManTest& t) { t.database_->ExecQuery("DROP TABLE event_sequence;"); }, 0,
         "ERROR  Failed to create statement: 1 [CEvtMan::QueryNumber"},
    };
    // Both tables are dropped and recreated so that each case starts from empty tables, and the
    // failing cases can drop one of them afresh.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        database_->ExecQuery(
            "DROP TABLE IF EXISTS devices_log; DROP TABLE IF EXISTS event_sequence;");
        database_->CreateOrUpgradeTable(CDevicesLogTable());
        database_->CreateOrUpgradeTable(CEventSequenceTable());
        c.prepare(*this);
        // Only the log written after this point belongs to the case.
        const size_t logStart = Log().size();

        const std::uint64_t first = FirstEventId();
        const std::string log = Log().substr(logStart);
        if (c.firstId != 0) {
            EXPECT_EQ(first, c.firstId);
        } else {
            // The random base must be non-zero, have its low 27 bits clear and lie below 2^62, and
            // choosing it logs no "Next event ID" line.
            const std::uint64_t base = first - 1;
            EXPECT_NE(base, 0u);
            EXPECT_EQ(base & kLow27Bits, 0u) << std::hex << base;
            EXPECT_LT(base, std::uint64_t{1} << 62) << std::hex << base;
            EXPECT_EQ(log.find("Next event ID"), std::string::npos) << log;
        }
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

// Two managers started on the same empty tables count from different random bases, each with its
// low 27 bits clear.
TEST_F(EvtManTest, TwoStartsWithoutStoredNumbersCountFromDifferentRandomBases) {
    const std::uint64_t first = FirstEventId();
    const std::uint64_t second = FirstEventId();
    EXPECT_NE(first, second);
    EXPECT_EQ((first - 1) & kLow27Bits, 0u);
    EXPECT_EQ((second - 1) & kLow27Bits, 0u);
}

// Another connection to the service's database: what it can read is what was committed.
class OutsideReader {
public:
    explicit OutsideReader(const std::filesystem::path& path) {
        // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed and
        // cleared; open() then reports false.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    // sqlite3_close accepts a null handle and does nothing with it.
    ~OutsideReader() { sqlite3_close(db_); }
    OutsideReader(const OutsideReader&) = delete;
    OutsideReader& operator=(const OutsideReader&) = delete;

    bool open() const { return db_ != nullptr; }
    // The devices_log rows this connection sees; -1 when it cannot count them.
    std::int64_t CommittedRows() const {
        sqlite3_stmt* count = nullptr;
        // If prepare fails, `count` stays null, sqlite3_step returns no row for it, and the result
        // is -1.
        sqlite3_prepare_v2(db_, "select count(*) from devices_log;", -1, &count, nullptr);
        const std::int64_t rows =
            sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
        sqlite3_finalize(count);
        return rows;
    }

private:
    sqlite3* db_ = nullptr;
};

// What a log-writing handler saw just before writing its row: whether the service's connection
// was inside a transaction, and how many rows another connection could read.
struct WriteView {
    bool inTransaction;
    std::int64_t committedRows;
    bool operator==(const WriteView&) const = default;
};

std::ostream& operator<<(std::ostream& out, const WriteView& v) {
    return out << (v.inTransaction ? "in transaction, " : "autocommit, ") << v.committedRows;
}

// Ten and six queued events form a burst and are written in one transaction. Five are written in
// autocommit mode, one commit per row, so six is the smallest burst.
TEST_F(EvtManTest, TheRowsWrittenForABurstOfSixOrMoreQueuedEventsAreCommittedOnceAfterTheDrain) {
    struct Case {
        int posted;
        bool batch;
    };
    const OutsideReader outside(Host(database_->path()));
    ASSERT_TRUE(outside.open());
    const auto committedRows = [&] { return outside.CommittedRows(); };

    for (const Case c : {Case{10, true}, Case{5, false}, Case{6, true}}) {
        SCOPED_TRACE(std::to_string(c.posted) + " events");
        database_->ExecQuery("DELETE FROM devices_log;");
        const size_t logStart = Log().size();
        Deliveries seen;
        Gate gate;
        std::vector<WriteView> views;
        Subscriber held{"held", &seen, 0, [&](const EventRecord&) { gate.Pass(); }};
        Subscriber writer{
            "writer", &seen, 0, [&](const EventRecord& record) {
                // The view is taken before this event's row is written. In autocommit mode the
                // i-th write, counted from zero, therefore sees i committed rows; in a burst it
                // sees none.
                views.push_back({sqlite3_get_autocommit(database_->LockedConnection().db()) == 0,
                                 committedRows()});
                LogRow(record.id);
            }};
        auto manager = Start();
        manager->Subscribe(event::kDeviceModeChanged, RecordEvent, &held);
        manager->Subscribe(event::kRightsListChanged, RecordEvent, &writer);

        manager->SendMessageW(event::kDeviceModeChanged, nullptr, 0);
        ASSERT_TRUE(gate.WaitEntered());
        for (int i = 0; i < c.posted; ++i)
            manager->SendMessageW(event::kRightsListChanged, nullptr, 0);
        gate.Open();
        ASSERT_TRUE(seen.WaitFor(1 + c.posted));
        // Destroying the manager waits for its worker, so the commit at the end of the drain has
        // happened before the checks.
        manager.reset();  // the worker has finished the drain and whatever follows it

        // A burst is one transaction: none of its rows is visible before the drain ends. Fewer
        // events commit row by row.
        std::vector<WriteView> expected;
        for (int i = 0; i < c.posted; ++i)
            expected.push_back(c.batch ? WriteView{true, 0} : WriteView{false, i});
        EXPECT_EQ(views, expected);
        EXPECT_EQ(committedRows(), c.posted);
        // The connection is back in autocommit mode, so no transaction was left open after the
        // drain.
        EXPECT_NE(sqlite3_get_autocommit(database_->LockedConnection().db()), 0);
        const std::string log = Log().substr(logStart);
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    }
}

// An eight-event burst whose handler blocks at the fourth event. The three rows written before the
// wait must be committed while it waits, and all eight once the burst ends.
TEST_F(EvtManTest, ABurstWhoseHandlerWaitsCommitsTheRowsWrittenSoFarWhileItWaits) {
    const OutsideReader outside(Host(database_->path()));
    ASSERT_TRUE(outside.open());
    const auto committedRows = [&] { return outside.CommittedRows(); };
    constexpr int kBurst = 8;
    constexpr int kWrittenBeforeTheWait = 3;
    Deliveries seen;
    Gate first, slow;
    int written = 0;
    Subscriber held{"held", &seen, 0, [&](const EventRecord&) { first.Pass(); }};
    // Writes a row per event and, at the fourth, waits as a digest of a file held open would.
    Subscriber writer{"writer", &seen, 0, [&](const EventRecord& record) {
                          // `written` is 3 on the fourth call, so the wait comes after three rows
                          // and before the fourth.
                          if (written++ == kWrittenBeforeTheWait) slow.Pass();
                          LogRow(record.id);
                      }};
    auto manager = Start();
    manager->Subscribe(event::kDeviceModeChanged, RecordEvent, &held);
    manager->Subscribe(event::kRightsListChanged, RecordEvent, &writer);
    manager->SendMessageW(event::kDeviceModeChanged, nullptr, 0);
    ASSERT_TRUE(first.WaitEntered());
    for (int i = 0; i < kBurst; ++i) manager->SendMessageW(event::kRightsListChanged, nullptr, 0);
    first.Open();
    ASSERT_TRUE(slow.WaitEntered());

    // The handler still waits: what the burst wrote before it must reach the disk meanwhile.
    const auto bound = std::chrono::steady_clock::now() + kBound;
    // Polls every 50 ms until the outside connection counts three rows, or until kBound passes.
    while (committedRows() < kWrittenBeforeTheWait && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(committedRows(), kWrittenBeforeTheWait);

    slow.Open();
    ASSERT_TRUE(seen.WaitFor(1 + kBurst));
    manager.reset();
    EXPECT_EQ(committedRows(), kBurst);
    EXPECT_NE(sqlite3_get_autocommit(database_->LockedConnection().db()), 0);
}

// The first handler throws on every event. The second still gets each event, and the next event is
// delivered too, with the failure logged by kind name and id.
TEST_F(EvtManTest, AFailingHandlerIsLoggedAndTheOthersStillGetTheEvent) {
    LogRow(41);
    Deliveries seen;
    Subscriber failing{"failing", &seen, 0,
                       [](const EventRecord&) { throw std::runtime_error("handler broke"); }};
    Subscriber after{"after", &seen};
    const auto manager = Start();
    manager->Subscribe(event::kRightsListChanged, RecordEvent, &failing);
    manager->Subscribe(event::kRightsListChanged, RecordEvent, &after);

    manager->SendMessageW(event::kRightsListChanged, nullptr, 0);
    manager->SendMessageW(event::kRightsListChanged, nullptr, 0);
    const std::vector<Delivery> expected = {
        {"failing", 201, 43}, {"after", 201, 43}, {"failing", 201, 44}, {"after", 201, 44}};
    ASSERT_TRUE(seen.WaitFor(expected.size()));
    EXPECT_EQ(seen.Get(), expected);
    EXPECT_NE(Log().find("ERROR  Event handler failed: rights list changed(201), 44 ["),
              std::string::npos);
}

TEST_F(EvtManTest, DestructionDropsTheEventsStillQueuedAndFreesTheirCopies) {
    Deliveries seen;
    // The worker is held in a handler until the destruction has emptied the queue.
    Subscriber held{"held", &seen, 0, [&](const EventRecord&) {
                        WaitUntil(
                            [&] {
                                return Log().find("Dropped 3 undelivered events at shutdown") !=
                                       std::string::npos;
                            },
                            kBound, 5ms);
                    }};
    Subscriber file{"file", &seen};
    auto manager = Start();
    manager->Subscribe(event::kDeviceModeChanged, RecordEvent, &held);
    manager->Subscribe(event::kFileOperation, RecordEvent, &file);

    manager->SendMessageW(event::kDeviceModeChanged, nullptr, 0);
    // RecordEvent adds the delivery before running the action, so one delivery means the worker is
    // already held in the handler.
    ASSERT_TRUE(seen.WaitFor(1));
    const std::vector<std::uint8_t> record(sizeof(FileOperationRecord), 1);
    for (int i = 0; i < 3; ++i)
        manager->SendMessageW(event::kFileOperation, record.data(),
                              static_cast<std::uint32_t>(record.size()));
    // The destruction drops and logs the queued events. That lets the held handler return, and the
    // destruction then waits for the worker.
    manager.reset();

    EXPECT_EQ(seen.size(), 1u) << "a queued event was delivered during destruction";
    EXPECT_NE(Log().find("WARN   Dropped 3 undelivered events at shutdown ["), std::string::npos);
}

// Stop is called from another thread while the worker is held. It returns only after the queued
// events and the events their handlers post have been delivered. After that SendMessageW returns
// false and the event is logged as dropped.
TEST_F(EvtManTest, StopDeliversTheQueueAndWhatItsHandlersPostThenRefusesNewPosts) {
    Deliveries seen;
    Gate gate;
    Subscriber held{"held", &seen, 0, [&](const EventRecord&) { gate.Pass(); }};
    // Declared before the manager so that it outlives it, and filled in only after the manager
    // exists, because its action names `manager`.
    Subscriber chain;
    Subscriber chained{"chained", &seen};
    auto manager = Start();
    chain = {"chain", &seen, 0, [&](const EventRecord&) {
                 manager->SendMessageW(event::kDeviceRightChanged, nullptr, 0);
             }};
    manager->Subscribe(event::kDeviceModeChanged, RecordEvent, &held);
    manager->Subscribe(event::kRightsListChanged, RecordEvent, &chain);
    manager->Subscribe(event::kDeviceRightChanged, RecordEvent, &chained);

    manager->SendMessageW(event::kDeviceModeChanged, nullptr, 0);
    ASSERT_TRUE(gate.WaitEntered());
    for (int i = 0; i < 2; ++i) manager->SendMessageW(event::kRightsListChanged, nullptr, 0);
    // Stop may block until the queue is empty, which cannot happen before the gate opens, so it
    // runs on a separate thread.
    std::thread stopper([&] { manager->Stop(); });
    gate.Open();
    stopper.join();

    std::vector<std::string> order;
    for (const Delivery& delivery : seen.Get()) order.push_back(delivery.subscriber);
    EXPECT_EQ(order, (std::vector<std::string>{"held", "chain", "chain", "chained", "chained"}));
    EXPECT_FALSE(manager->SendMessageW(event::kRightsListChanged, nullptr, 0));
    manager.reset();
    EXPECT_EQ(seen.size(), 5u) << "an event posted after the stop was delivered";
    EXPECT_NE(Log().find("WARN   Event: rights list changed(201) posted after delivery ended; "
                         "dropped ["),
              std::string::npos);
}

// Unsubscribe takes the context and removes it from both kinds it was subscribed to, while the
// other subscriber of each kind goes on receiving.
TEST_F(EvtManTest, AnUnsubscribedContextGetsNothingMoreAndTheOthersStillDo) {
    Deliveries seen;
    Subscriber leaving{"leaving", &seen};
    Subscriber staying{"staying", &seen};
    const auto manager = Start();
    for (Subscriber* subscriber : {&leaving, &staying}) {
        manager->Subscribe(event::kRightsListChanged, RecordEvent, subscriber);
        manager->Subscribe(event::kDeviceRightChanged, RecordEvent, subscriber);
    }
    manager->SendMessageW(event::kRightsListChanged, nullptr, 0);
    ASSERT_TRUE(seen.WaitFor(2));
    manager->Unsubscribe(&leaving);
    manager->SendMessageW(event::kRightsListChanged, nullptr, 0);
    manager->SendMessageW(event::kDeviceRightChanged, nullptr, 0);
    ASSERT_TRUE(seen.WaitFor(4));

    std::vector<std::string> order;
    for (const Delivery& delivery : seen.Get()) order.push_back(delivery.subscriber);
    EXPECT_EQ(order, (std::vector<std::string>{"leaving", "staying", "staying", "staying"}));
}

// Each case's subscriber reads as many bytes as the expected copy holds. A file event posted short
// is padded with zeros to a whole record, longer data is copied whole, and missing data becomes a
// zero record for kinds that have one. A kind without a record and without data gets a null
// pointer.
TEST_F(EvtManTest, HandlersMayReadTheirKindsWholeRecordWhateverThePublisherPassed) {
    struct Case {
        int kind;
        std::vector<std::uint8_t> posted;
        bool passData;
        std::vector<std::uint8_t> seen;  // the copy's first bytes, as long as the record
        bool hasData;
    };
    std::vector<std::uint8_t> shortFile(sizeof(FileOperationRecord), 0);
    std::fill_n(shortFile.begin(), 10, 0x11);
    const Case cases[] = {
        // A file event cut short: the rest of the record reads as zero.
        {event::kFileOperation, std::vector<std::uint8_t>(10, 0x11), true, shortFile, true},
        // Longer than the record: all of it is copied.
        {event::kDeviceStatusChanged, std::vector<std::uint8_t>(20, 0x22), true,
         std::vector<std::uint8_t>(20, 0x22), true},
        // No data for a kind that has a record: a zero record.
        {event::kUserLogin, {}, false, {0}, true},
        {event::kRightsListChanged, {}, true, {0, 0, 0, 0}, true},
        // No data for a kind without a record: no copy at all.
        {event::kRebootNeeded, {}, false, {}, false},
        {event::kTrustedDevice, {1, 2, 3}, true, {1, 2, 3}, true},
    };
    Deliveries seen;
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    const auto manager = Start();
    // One subscriber per kind, in case order. Posts are made in the same order, so the i-th
    // delivery belongs to the i-th case.
    for (const Case& c : cases) {
        subscribers.push_back(
            std::make_unique<Subscriber>(Subscriber{std::to_string(c.kind), &seen, c.seen.size()}));
        manager->Subscribe(c.kind, RecordEvent, subscribers.back().get());
    }
    for (const Case& c : cases) {
        std::vector<std::uint8_t> buffer = c.posted;
        // A 0xFF byte just past the posted size; a manager that copied beyond the size would show
        // it in place of the zero padding.
        buffer.push_back(0xFF);  // past the posted size: must not be copied
        manager->SendMessageW(c.kind, c.passData ? buffer.data() : nullptr,
                              static_cast<std::uint32_t>(c.posted.size()));
    }
    ASSERT_TRUE(seen.WaitFor(std::size(cases)));
    const std::vector<Delivery> all = seen.Get();
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].subscriber);
        EXPECT_EQ(all[i].hasData, cases[i].hasData);
        EXPECT_EQ(all[i].payload, cases[i].seen);
    }
}

}  // namespace
