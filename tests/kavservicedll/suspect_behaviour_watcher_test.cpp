// The end of a timed panic: when the previous mode comes back, what is deleted, announced and
// told to the notifier.
#include <limits>
#include <string>
#include <vector>

#include "database_test_support.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/policy/SuspectBehaviourWatcher.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/global_memory.h"
#include "platform/time.h"
#include "qor/pipes/QORNamedPipesClient.h"
#include "support/command.h"
#include "support/received_messages.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixed wall-clock second shared by every test. The clock hook returns it multiplied by 1,000,000,
// and the expectations below (ended a minute ago at kNow - 60, 600 elapsed seconds at kNow + 600)
// show that the watcher turns it back into kNow seconds.
constexpr std::int64_t kNow = 1'800'000'000;

// Each test gets a fresh database with devices_log and event_sequence created before the event
// manager is built on it. Rights-list-changed events raise announced, and the watcher's notifier
// messages collect in sent.
class SuspectBehaviourWatcherTest : public dbtest::DatabaseTest {
protected:
    SuspectBehaviourWatcherTest() {
        // The clock is replaced before anything is built, so every object sees kNow from the
        // start.
        plat::time::SetClockForTesting([] { return kNow * 1000000; });
        database = std::make_unique<CSQLManager>(*logger);
        database->CreateOrUpgradeTable(CDevicesLogTable());
        database->CreateOrUpgradeTable(CEventSequenceTable());
        settings = std::make_unique<ApplicationSettings>(*logger);
        events = std::make_unique<CEvtMan>(*database, *logger);
        // Count receives this fixture as its context, so the subscription must end before the
        // fixture's members go away.
        events->Subscribe(event::kRightsListChanged, &SuspectBehaviourWatcherTest::Count, this);
    }
    ~SuspectBehaviourWatcherTest() override {
        // The event manager is released first. announced is declared after events and so would be
        // destroyed before it, which would leave a late Count call writing into a dead member. The
        // real clock is restored only after that.
        events.reset();
        plat::time::SetClockForTesting(nullptr);
    }

    // Runs once per rights-list-changed event. The counter is atomic because tests poll it with
    // WaitUntil instead of reading it once.
    static void Count(const EventRecord&, void* context) {
        ++static_cast<SuspectBehaviourWatcherTest*>(context)->announced;
    }

    // Every watcher shares these settings and this event manager. Its notifier callback appends
    // each message to sent in order, so tests can check what it would tell the notifier and how
    // often.
    std::unique_ptr<SuspectBehaviourWatcher> MakeWatcher() {
        return std::make_unique<SuspectBehaviourWatcher>(
            *settings, *events, *logger,
            [this](std::u16string_view message) { sent.emplace_back(message); });
    }

    // True when the named setting exists, whatever its type. The bytes and type read are
    // discarded.
    bool Has(std::u16string_view name) const {
        std::vector<std::uint8_t> bytes;
        plat::DWORD type = 0;
        return settings->GetRaw(name, bytes, type);
    }

    std::unique_ptr<CSQLManager> database;
    std::unique_ptr<ApplicationSettings> settings;
    std::unique_ptr<CEvtMan> events;
    std::atomic<int> announced{0};
    std::vector<std::u16string> sent;
};

TEST_F(SuspectBehaviourWatcherTest, APanicWhoseEndHasComeRestoresThePreviousMode) {
    struct Case {
        const char* what;
        std::int64_t expire;
        plat::DWORD restore;
    } const cases[] = {
        {"ended a minute ago", kNow - 60, 1},
        {"ends this second", kNow, 2},
    };
    // The fixture is shared by both cases, so sent is cleared and the announcement count is taken
    // as a baseline. All three panic settings are rewritten each time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sent.clear();
        const int before = announced;
        settings->PutDword(setting::kModeFunctionality, 0);
        settings->PutQword(setting::kPanicExpire, c.expire);
        settings->PutDword(setting::kPanicRestoreMode, c.restore);
        auto watcher = MakeWatcher();
        watcher->CheckRestorePreviousMode();

        plat::DWORD mode = 99;
        EXPECT_TRUE(settings->GetDword(setting::kModeFunctionality, mode));
        EXPECT_EQ(mode, c.restore);
        // Restoring deletes both panic settings, which is why the second tick below has nothing
        // left to act on.
        EXPECT_FALSE(Has(setting::kPanicExpire));
        EXPECT_FALSE(Has(setting::kPanicRestoreMode));
        EXPECT_THAT(sent, ElementsAre(u"mode_panic:0"));
        // The announcement is awaited rather than checked at once, because the count may rise
        // after CheckRestorePreviousMode has returned.
        EXPECT_TRUE(WaitUntil([&] { return announced == before + 1; }, 10s));
        EXPECT_THAT(Messages("INFO"), Contains("Restoring previous mode ..."));

        // Ended once: the next tick finds nothing to do.
        watcher->CheckRestorePreviousMode();
        EXPECT_EQ(sent.size(), 1u);
    }
}

// Elapsed seconds is the end minus now: 600 for kNow + 600. A missing end reads like 0, giving 0 -
// kNow = -1,800,000,000, which still fits an int. In every case the mode stays 0, the restore mode
// is kept and nothing is sent.
TEST_F(SuspectBehaviourWatcherTest, APanicNotYetOverOrWithoutEndGoesOn) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> expire;
        std::string logged;
    } const cases[] = {
        {"ends in ten minutes", kNow + 600, "Elapsed seconds: 600"},
        {"no end", std::nullopt, "Elapsed seconds: " + std::to_string(static_cast<int>(-kNow))},
        {"end 0", 0, "Elapsed seconds: " + std::to_string(static_cast<int>(-kNow))},
        // Ends beyond the signed 64-bit range are far future, not the past.
        {"ends past 2^63", (std::uint64_t{1} << 63) + 600, ""},
        {"ends at the last second of the clock", std::numeric_limits<std::uint64_t>::max(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings->PutDword(setting::kModeFunctionality, 0);
        settings->PutDword(setting::kPanicRestoreMode, 1);
        // With no end in the case, the key is removed, since an earlier case left one behind.
        if (c.expire)
            settings->PutQword(setting::kPanicExpire, *c.expire);
        else
            settings->Remove(setting::kPanicExpire);
        auto watcher = MakeWatcher();
        watcher->CheckRestorePreviousMode();
        plat::DWORD mode = 99;
        EXPECT_TRUE(settings->GetDword(setting::kModeFunctionality, mode));
        EXPECT_EQ(mode, 0u);
        EXPECT_TRUE(Has(setting::kPanicRestoreMode));
        EXPECT_THAT(sent, IsEmpty());
        // For ends beyond the signed range, only the prefix of the last INFO line is checked, not
        // the number after it.
        if (c.logged.empty())
            EXPECT_EQ(Messages("INFO").back().rfind("Elapsed seconds: ", 0), 0u);
        else
            EXPECT_EQ(Messages("INFO").back(), c.logged);
    }
}

// A panic the console enters while the service runs ends on time too, without a restart.
TEST_F(SuspectBehaviourWatcherTest, APanicEnteredAfterTheStartIsWatchedFromTheNextTick) {
    // Built with no panic settings present. The watcher reads them afresh on every tick, not once
    // at construction.
    auto watcher = MakeWatcher();
    watcher->CheckRestorePreviousMode();
    EXPECT_THAT(sent, IsEmpty());

    settings->PutDword(setting::kModeFunctionality, 0);
    settings->PutQword(setting::kPanicExpire, kNow - 1);
    watcher->CheckRestorePreviousMode();  // no restore mode yet: nothing to put back
    EXPECT_THAT(sent, IsEmpty());
    settings->PutDword(setting::kPanicRestoreMode, 2);
    watcher->CheckRestorePreviousMode();
    plat::DWORD mode = 99;
    EXPECT_TRUE(settings->GetDword(setting::kModeFunctionality, mode));
    EXPECT_EQ(mode, 2u);
    EXPECT_THAT(sent, ElementsAre(u"mode_panic:0"));
}

// The tray notifier's side of its pipe: every message it received.
ReceivedMessages g_notifier;

TEST_F(SuspectBehaviourWatcherTest, TheEndOfPanicReachesTheNotifiersPipe) {
    // The server hands each request it receives to ReceivedMessages::Receive with g_notifier as
    // context. A return of 0 means it started.
    ASSERT_EQ(KavStartPipeServer(u"notifier", &ReceivedMessages::Receive, &g_notifier), 0);
    // The server listens once its thread runs; a message sent before would be missed.
    ASSERT_TRUE(WaitUntil(
        [] { return KavSendPipeRequest(u"notifier", u"listening?", nullptr, nullptr) == 0; }, 10s));
    settings->PutQword(setting::kPanicExpire, kNow - 1);
    settings->PutDword(setting::kPanicRestoreMode, 2);
    // The watcher's callback here is the real SendToNotifier, so the message travels through the
    // named pipe.
    SuspectBehaviourWatcher watcher(*settings, *events, *logger,
                                    &SuspectBehaviourWatcher::SendToNotifier);
    watcher.CheckRestorePreviousMode();
    // What the watcher sent, without the probes.
    const auto received = [] {
        std::vector<std::u16string> messages;
        for (const std::u16string& message : g_notifier.All())
            if (message != u"listening?") messages.push_back(message);
        return messages;
    };
    // Waits for the first message that is not a probe before stopping the server, then checks that
    // it was the only one.
    EXPECT_TRUE(WaitUntil([&] { return !received().empty(); }, 10s));
    KavStopPipeServer();
    EXPECT_THAT(received(), ElementsAre(u"mode_panic:0"));
}

TEST_F(SuspectBehaviourWatcherTest, LastConnectedReadsAsCtimeOrNeverAndIsWrittenBack) {
    // With no stored value, the text is Never.
    EXPECT_EQ(MakeWatcher()->LastConnectedText(), "Never");
    const std::time_t when = 1'700'000'000;
    settings->PutDword(setting::kLastConnected, static_cast<plat::DWORD>(when));
    auto watcher = MakeWatcher();
    // ctime ends in a newline, which LastConnectedText leaves out. Both use the local time zone.
    std::string expected = std::ctime(&when);
    expected.pop_back();
    EXPECT_EQ(watcher->LastConnectedText(), expected);
    // The watcher keeps the value it read when it was built and writes it back when destroyed,
    // overwriting this 5.
    settings->PutDword(setting::kLastConnected, 5);
    watcher.reset();
    plat::DWORD stored = 0;
    EXPECT_TRUE(settings->GetDword(setting::kLastConnected, stored));
    EXPECT_EQ(stored, when);
}

}  // namespace
