/*
 * Checks process-local and named events and the WaitForOne/WaitForAny calls on them, which return
 * Windows-style codes: WAIT_OBJECT_0 plus an index, WAIT_TIMEOUT, or WAIT_FAILED with a last
 * error. A Waitable offers a descriptor to wait on and a TryAcquire that claims the signal. The
 * test doubles show that a wait which sees its descriptor ready but fails to acquire keeps
 * waiting, and that a bad descriptor fails the wait. Named events live in a per-test TempMachine.
 * Some tests spawn child processes to check that signals, existing handles and handles of a dead
 * process behave across processes.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_machine.h"

namespace {

using plat::DWORD;
using plat::sync::Event;
using plat::sync::INFINITE;
using plat::sync::NamedEvent;
using plat::sync::WAIT_FAILED;
using plat::sync::WAIT_OBJECT_0;
using plat::sync::WAIT_TIMEOUT;
using plat::sync::Waitable;
using plat::sync::WaitForAny;
using plat::sync::WaitForOne;

// Generous bound for anything that should happen at once; only reached when a test fails.
constexpr plat::DWORD kPatienceMs = 10'000;

// error starts as ERROR_GEN_FAILURE so that a call which never writes it cannot pass as success.
// The checks are non-fatal, so the returned pointer can still be null after a recorded failure.
std::unique_ptr<NamedEvent> OpenNamed(std::u16string_view name, bool manualReset = false,
                                      bool initialState = false, bool* existed = nullptr) {
    plat::WinError error = plat::ERROR_GEN_FAILURE;
    auto event = NamedEvent::CreateOrOpen(name, manualReset, initialState, error, existed);
    EXPECT_EQ(error, plat::ERROR_SUCCESS);
    EXPECT_NE(event, nullptr);
    return event;
}

// Counts finished workers and lets the test wait, with a bound, until enough have finished.
class Finished {
public:
    void Add() {
        std::lock_guard guard(lock_);
        ++count_;
        // Notifying under the lock wakes every WaitFor, and each one re-checks its own target.
        changed_.notify_all();
    }
    // Returns false if count_ has not reached count within kPatienceMs. The predicate also covers
    // workers that finished before this wait began.
    bool WaitFor(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kPatienceMs),
                                 [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard guard(lock_);
        return count_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

// The reset semantics hold for a process-local event and for a single named-event handle alike.
enum class Kind { Local, Named };

struct ResetCase {
    const char* name;
    bool manualReset;
    bool initialState;
    // The number of Set calls made in a row before the optional Reset. For an auto-reset event
    // three sets still satisfy only one wait.
    int sets;
    bool resetAfterwards;
    // Three waits with no time to spare, one after another.
    DWORD expected[3];
};

// kSignalled is WAIT_OBJECT_0 under a shorter name, since every wait here is on a single object.
constexpr DWORD kSignalled = WAIT_OBJECT_0;

// "manual_reset" starts set, gets two sets and then a reset, so all three waits time out.
// "auto_initially_set" gives one signalled wait, which consumes the signal, followed by two
// timeouts.
const ResetCase kResetCases[] = {
    {"auto_never_set", false, false, 0, false, {WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_TIMEOUT}},
    {"auto_initially_set", false, true, 0, false, {kSignalled, WAIT_TIMEOUT, WAIT_TIMEOUT}},
    {"auto_sets_are_not_counted", false, false, 3, false, {kSignalled, WAIT_TIMEOUT, WAIT_TIMEOUT}},
    {"auto_reset_drops_the_signal",
     false,
     false,
     1,
     true,
     {WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_TIMEOUT}},
    {"manual_initially_set", true, true, 0, false, {kSignalled, kSignalled, kSignalled}},
    {"manual_set", true, false, 2, false, {kSignalled, kSignalled, kSignalled}},
    {"manual_reset", true, true, 2, true, {WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_TIMEOUT}},
};

class ResetSemanticsTest : public testing::TestWithParam<std::tuple<Kind, ResetCase>> {
protected:
    // The TempMachine is built for each parameter instance, giving the named variant its own
    // namespace.
    TempMachine machine_;
};

TEST_P(ResetSemanticsTest, WaitsSeeTheStateTheSetsAndResetsLeft) {
    const auto& [kind, c] = GetParam();
    std::unique_ptr<Waitable> object;
    std::function<void()> set, reset;
    if (kind == Kind::Local) {
        auto event = std::make_unique<Event>(c.manualReset, c.initialState);
        ASSERT_TRUE(event->valid());
        set = [e = event.get()] { e->Set(); };
        reset = [e = event.get()] { e->Reset(); };
        object = std::move(event);
    } else {
        // Every named case uses this one name. The single handle closes when the test ends, and a
        // name whose last handle closed forgets its signal, so cases never see each other's state.
        auto event = OpenNamed(u"Local\\reset.semantics", c.manualReset, c.initialState);
        ASSERT_NE(event, nullptr);
        // An ASSERT inside the lambda only returns from the lambda, but the failure is still
        // recorded.
        set = [e = event.get()] { ASSERT_EQ(e->Set(), plat::ERROR_SUCCESS); };
        reset = [e = event.get()] { e->Reset(); };
        object = std::move(event);
    }
    for (int i = 0; i < c.sets; ++i) set();
    if (c.resetAfterwards) reset();
    // Zero-timeout waits consume an auto-reset signal, so the three results show whether a signal
    // outlives its first wait.
    for (DWORD expected : c.expected) EXPECT_EQ(WaitForOne(*object, 0), expected);
}

// Runs every ResetCase for both kinds, with names such as "local_auto_never_set" or
// "named_manual_reset".
INSTANTIATE_TEST_SUITE_P(Events, ResetSemanticsTest,
                         testing::Combine(testing::Values(Kind::Local, Kind::Named),
                                          testing::ValuesIn(kResetCases)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param) == Kind::Local ? "local_"
                                                                                       : "named_") +
                                    std::get<1>(test.param).name;
                         });

TEST(EventTest, EachSetOfAnAutoResetEventReleasesOneOfSeveralWaiters) {
    constexpr int kWaiters = 4;
    Event event(false, false);
    Finished finished;
    // Results start as WAIT_FAILED, so a waiter whose result was never written shows up as a
    // failure.
    std::vector<DWORD> results(kWaiters, WAIT_FAILED);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            results[i] = WaitForOne(event, INFINITE);
            finished.Add();
        });
    }
    // Each Set is followed by a wait until at least i waiters have finished, proving that every
    // set released someone before the next one is made.
    for (int i = 1; i <= kWaiters; ++i) {
        event.Set();
        ASSERT_TRUE(finished.WaitFor(i)) << "set " << i << " released nobody";
    }
    for (auto& waiter : waiters) waiter.join();
    for (DWORD result : results) EXPECT_EQ(result, WAIT_OBJECT_0);
    // A waiter that lost a race but returned anyway would have left a later signal unused.
    EXPECT_EQ(finished.count(), kWaiters);
    // Four sets released four waiters and left nothing behind, so no set was counted twice or
    // wasted.
    EXPECT_EQ(WaitForOne(event, 0), WAIT_TIMEOUT);
}

// Stands for a waiter that wakes up but finds the signal already taken by another one.
class LosesTheFirstRace : public Waitable {
public:
    // This real event supplies the descriptor and the signal. It is public so the test can set it
    // directly.
    Event event{false, false};
    int WaitFd() const override { return event.WaitFd(); }
    // The first successful acquire takes the event's signal but reports failure, as if another
    // waiter had won it. Later acquires pass through unchanged.
    bool TryAcquire() override {
        const bool acquired = event.TryAcquire();
        if (acquired && !lost_) {
            lost_ = true;
            return false;
        }
        return acquired;
    }

private:
    bool lost_ = false;
};

TEST(WaitTest, AWaiterThatLosesTheSignalKeepsWaitingUntilItsTimeout) {
    LosesTheFirstRace object;
    object.event.Set();
    const auto start = std::chrono::steady_clock::now();
    // The descriptor became ready, but the only signal was lost, so the wait must keep going and
    // time out no earlier than 100 ms.
    EXPECT_EQ(WaitForOne(object, 100), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // A second set is acquired normally, because the loss happens only once.
    object.event.Set();
    EXPECT_EQ(WaitForOne(object, kPatienceMs), WAIT_OBJECT_0);
}

TEST(WaitTest, ReturnsTheLowestSignalledIndexAndLeavesTheOthersSignalled) {
    struct Case {
        unsigned signalled;  // bit i: object i is set before the wait
        DWORD expected;
    };
    // Take 0b110: e1 and e2 are set, the wait returns index 1, and e2 must still be set
    // afterwards.
    const Case cases[] = {{0b100, 2}, {0b110, 1}, {0b101, 0}, {0b111, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signalled);
        Event e0(false, false), e1(false, false), e2(false, false);
        Event* events[] = {&e0, &e1, &e2};
        for (unsigned i = 0; i < 3; ++i) {
            if (c.signalled & (1u << i)) events[i]->Set();
        }
        Waitable* const objects[] = {&e0, &e1, &e2};
        ASSERT_EQ(WaitForAny(objects, 0), WAIT_OBJECT_0 + c.expected);
        for (unsigned i = 0; i < 3; ++i) {
            // Only the returned object's auto-reset signal is consumed. The other set objects stay
            // set, and unset ones stay unset.
            const bool stillSet = i != c.expected && (c.signalled & (1u << i));
            EXPECT_EQ(WaitForOne(*events[i], 0), stillSet ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
                << "object " << i;
        }
    }
}

TEST(WaitTest, TimesOutWhenNothingIsSignalledButNotBefore) {
    // a is manual-reset and b is auto-reset, and neither is set, so the zero-timeout wait returns
    // at once.
    Event a(true, false), b(false, false);
    Waitable* const objects[] = {&a, &b};
    EXPECT_EQ(WaitForAny(objects, 0), WAIT_TIMEOUT);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForAny(objects, 120), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

TEST(WaitTest, AnInfiniteWaitEndsWhenAnotherThreadSetsAnObject) {
    Event a(false, false), b(false, false);
    Waitable* const objects[] = {&a, &b};
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForAny(objects, INFINITE); });
    // b may be set before the waiter thread starts waiting. The signal stays until it is taken, so
    // the wait ends either way.
    b.Set();
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
    // The wait itself consumed b's auto-reset signal.
    EXPECT_EQ(WaitForOne(b, 0), WAIT_TIMEOUT);
}

// A handle number that names no open file.
class ClosedHandle : public Waitable {
public:
    int WaitFd() const override { return 1'000'000; }
    // Acquiring always succeeds, so only the descriptor check can reject this object.
    bool TryAcquire() override { return true; }
};

TEST(WaitTest, FailsWithTheLastErrorSetForBadArguments) {
    Event event(false, true);
    ClosedHandle closed;
    // 65 pointers to the same event, one more than the 64 the case refers to.
    std::vector<Waitable*> tooMany(65, &event);
    struct Case {
        const char* name;
        std::vector<Waitable*> objects;
        plat::WinError error;
    };
    // event comes before the null in the third case. The final check that event is still signalled
    // shows that every argument is checked before any object is acquired.
    const Case cases[] = {
        {"no objects", {}, plat::ERROR_INVALID_PARAMETER},
        {"more than 64", tooMany, plat::ERROR_INVALID_PARAMETER},
        {"null object", {&event, nullptr}, plat::ERROR_INVALID_HANDLE},
        {"closed descriptor", {&closed, &event}, plat::ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        // Clearing the last error first means a stale value cannot satisfy the check.
        plat::SetLastError(plat::ERROR_SUCCESS);
        EXPECT_EQ(WaitForAny(c.objects, 0), WAIT_FAILED) << c.name;
        EXPECT_EQ(plat::GetLastError(), c.error) << c.name;
    }
    // None of the failed waits consumed the signal.
    EXPECT_EQ(WaitForOne(event, 0), WAIT_OBJECT_0);
}

class NamedEventTest : public testing::Test {
protected:
    TempMachine machine_;
};

TEST_F(NamedEventTest, AlreadyExistedTellsWhetherAnotherHandleIsOpen) {
    constexpr std::u16string_view kName = u"Global\\kav.evt.stop.42de-BFE2";
    // existed starts true, so a false result must have been written by CreateOrOpen.
    bool existed = true;
    auto first = OpenNamed(kName, false, false, &existed);
    EXPECT_FALSE(existed);
    auto second = OpenNamed(kName, false, false, &existed);
    EXPECT_TRUE(existed);
    // Closing first leaves second open, so the name still exists. Only after every handle is
    // closed does the fourth open create the event anew.
    first.reset();
    auto third = OpenNamed(kName, false, false, &existed);
    EXPECT_TRUE(existed) << "the second handle still keeps the event";
    second.reset();
    third.reset();
    auto fourth = OpenNamed(kName, false, false, &existed);
    EXPECT_FALSE(existed);
}

TEST_F(NamedEventTest, AnEventWhoseLastHandleClosedForgetsItsSignal) {
    auto event = OpenNamed(u"Local\\forgotten", true, true);
    ASSERT_EQ(event->Set(), plat::ERROR_SUCCESS);
    event.reset();
    // The old manual-reset event was set when its last handle closed. Its state is gone, so
    // reopening finds it unsignalled.
    event = OpenNamed(u"Local\\forgotten", true, false);
    EXPECT_EQ(WaitForOne(*event, 0), WAIT_TIMEOUT);
}

TEST_F(NamedEventTest, SetSignalsEveryHandleOfTheNameTheSettersOwnIncluded) {
    auto setter = OpenNamed(u"Global\\kav.evt.stop.9B10DC7E");
    auto waiter = OpenNamed(u"Global\\kav.evt.stop.9B10DC7E");
    DWORD result = WAIT_FAILED;
    std::thread thread([&] { result = WaitForOne(*waiter, kPatienceMs); });
    // One Set signals both handles of the name. Each auto-reset handle keeps its own signal, so
    // the waiter consuming its signal leaves the setter's in place, and the setter's first wait
    // then consumes it.
    ASSERT_EQ(setter->Set(), plat::ERROR_SUCCESS);
    thread.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForOne(*setter, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForOne(*setter, 0), WAIT_TIMEOUT);
}

TEST_F(NamedEventTest, DistinctNamesAreDistinctEvents) {
    // The 300- and 301-character names differ only in their last character.
    const std::u16string longName(300, u'x');
    // Names differ by case, by the backslash written as %5C or '/', and include dot names, long
    // names and non-ASCII. Each must be a separate event.
    const std::u16string names[] = {
        u"Global\\kav.evt.stop.42de-BFE2",
        u"Global\\kav.evt.stop.42de-bfe2",  // names are case-sensitive
        u"Global%5Ckav.evt.stop.42de-BFE2",
        u"Global/kav.evt.stop.42de-BFE2",
        u".",
        u"..",
        u".lock",
        longName,
        longName + u"y",
        u"Остановка",
    };
    std::vector<std::unique_ptr<NamedEvent>> events;
    for (const auto& name : names) {
        bool existed = true;
        events.push_back(OpenNamed(name, false, false, &existed));
        ASSERT_NE(events.back(), nullptr);
        // existed being false for every name shows that none maps to an earlier event.
        EXPECT_FALSE(existed) << events.size() - 1;
    }
    // Each zero-timeout wait consumes that event's auto-reset signal, so every round starts with
    // all events clear.
    for (size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(events[i]->Set(), plat::ERROR_SUCCESS);
        for (size_t j = 0; j < events.size(); ++j) {
            EXPECT_EQ(WaitForOne(*events[j], 0), i == j ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
                << "set " << i << ", waited on " << j;
        }
    }
}

TEST_F(NamedEventTest, AnEmptyNameIsRefused) {
    plat::WinError error = plat::ERROR_SUCCESS;
    EXPECT_EQ(NamedEvent::CreateOrOpen(u"", false, false, error), nullptr);
    // An empty name returns no event and reports ERROR_INVALID_NAME.
    EXPECT_EQ(error, plat::ERROR_INVALID_NAME);
}

TEST_F(NamedEventTest, SignalsTravelBothWaysBetweenProcesses) {
    auto ping = OpenNamed(u"Global\\wardline.ping");
    auto pong = OpenNamed(u"Global\\wardline.pong");
    // The child's return codes 10 to 13 name the step that failed, and ExitCodeOf reads them back.
    const pid_t child = Spawn([] {
        plat::WinError error;
        bool pingExisted = false, pongExisted = false;
        auto childPing =
            NamedEvent::CreateOrOpen(u"Global\\wardline.ping", false, false, error, &pingExisted);
        auto childPong =
            NamedEvent::CreateOrOpen(u"Global\\wardline.pong", false, false, error, &pongExisted);
        if (!childPing || !childPong) return 10;
        // The parent opened both names before spawning, so the child must find them already
        // existing.
        if (!pingExisted || !pongExisted) return 11;
        // The child signals pong first and then waits for ping, so the two processes take turns.
        if (childPong->Set() != plat::ERROR_SUCCESS) return 12;
        if (WaitForOne(*childPing, kPatienceMs) != WAIT_OBJECT_0) return 13;
        return 0;
    });
    ASSERT_GT(child, 0);
    // The child's signal may well arrive before this wait starts; it is kept.
    EXPECT_EQ(WaitForOne(*pong, kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(ping->Set(), plat::ERROR_SUCCESS);
    // The child exits with 0 only after its wait on ping succeeds.
    EXPECT_EQ(ExitCodeOf(child), 0);
    // The parent's Set() reached its own ping handle too.
    EXPECT_EQ(WaitForOne(*ping, 0), WAIT_OBJECT_0);
}

TEST_F(NamedEventTest, HandlesLeftByADeadProcessNeitherCountNorBreakSet) {
    auto opened = OpenNamed(u"Global\\wardline.opened.before");
    const pid_t child = Spawn([] {
        plat::WinError error;
        bool existed = false;
        // Neither handle is closed: the process dies with its sockets still in the folder.
        auto before = NamedEvent::CreateOrOpen(u"Global\\wardline.opened.before", false, false,
                                               error, &existed);
        auto after =
            NamedEvent::CreateOrOpen(u"Global\\wardline.opened.after", false, false, error);
        if (!before || !after) return 10;
        // release() gives up ownership without destroying the event, so the handles are never
        // closed before the child exits.
        before.release();
        after.release();
        // existed confirms that the child joined the event the parent already had open.
        return existed ? 0 : 11;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(ExitCodeOf(child), 0);

    // Set must succeed even though a handle of the dead process is still there, and the parent's
    // own handle gets signalled.
    EXPECT_EQ(opened->Set(), plat::ERROR_SUCCESS);
    EXPECT_EQ(WaitForOne(*opened, 0), WAIT_OBJECT_0);
    EXPECT_EQ(opened->Set(), plat::ERROR_SUCCESS) << "the dead socket is gone after the first";

    bool existed = true;
    // Only the dead child ever opened this name, so existed being false shows that its leftover
    // handle does not count.
    auto after = OpenNamed(u"Global\\wardline.opened.after", false, false, &existed);
    EXPECT_FALSE(existed);
    EXPECT_EQ(after->Set(), plat::ERROR_SUCCESS);
    EXPECT_EQ(WaitForOne(*after, 0), WAIT_OBJECT_0);
}

}  // namespace
