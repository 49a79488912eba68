// The sequencing of right requests for one device, with real threads: a newer request cancels
// the running one and waits for its thread, an older one gives way, and a request that waited
// finds out who took the place meanwhile.
#include "kavservicedll/kavfilter/user/ThreadsController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "filter_client_support.h"
#include "kavservicedll/kavfilter/user/ThreadExitRegistry.h"
#include "platform/process.h"
#include "support/temp_machine.h"

namespace {

using namespace std::chrono_literals;

constexpr char16_t kDevice[] = u"USB\\VID_0781&PID_5567\\4C530001230423116293";
constexpr char16_t kDeviceOtherCase[] = u"usb\\vid_0781&pid_5567\\4c530001230423116293";
constexpr char kDeviceText[] = "USB\\VID_0781&PID_5567\\4C530001230423116293";

// A request's thread, registered as request threads are, that stays alive until the test lets
// it end; `ending` turns true just before it leaves the registry.
class HeldThread {
public:
    HeldThread()
        : thread_([this] {
              const ThreadExitRegistry::Registration registration =
                  ThreadExitRegistry::Instance().Enter();
              id_.set_value(registration.threadId());
              std::unique_lock hold(mutex_);
              released_.wait(hold, [&] { return release_; });
              ending = true;
          }),
          threadId_(id_.get_future().get()) {}
    ~HeldThread() {
        Release();
        thread_.join();
    }

    plat::DWORD id() const { return threadId_; }
    void Release() {
        std::lock_guard hold(mutex_);
        release_ = true;
        released_.notify_all();
    }

    std::atomic<bool> ending = false;

private:
    std::promise<plat::DWORD> id_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::thread thread_;
    plat::DWORD threadId_;
};

// A request that arrives on a thread of its own; `held` tells whether the thread it had to wait
// for was still there when its answer came.
struct ArrivingRequest {
    std::future<bool> answer;
    std::atomic<bool> sawHeldAlive = false;

    ArrivingRequest(ThreadsController& controller, std::u16string_view id, std::uint32_t sequence,
                    const HeldThread& held) {
        answer = std::async(std::launch::async, [&controller, &held, this, id = std::u16string(id),
                                                 sequence] {
            const bool accepted = controller.Add(id, plat::process::CurrentThreadId(), sequence);
            sawHeldAlive = !held.ending;
            return accepted;
        });
    }
    bool Answered() const { return answer.wait_for(0s) == std::future_status::ready; }
};

class ThreadsControllerTest : public testing::Test {
protected:
    bool WaitCancelled() {
        return WaitUntil([&] { return controller_.IsCancelled(kDevice); }, 10s);
    }

    TempMachine machine_;
    filtertest::ClientLog log_;
    ThreadsController controller_{log_.logger()};
};

TEST_F(ThreadsControllerTest, NewerRequestCancelsTheRunningOneAndWaitsForItsThread) {
    HeldThread five;
    ASSERT_TRUE(controller_.Add(kDevice, five.id(), 5));
    EXPECT_FALSE(controller_.IsCancelled(kDevice));

    // The same device in other letters.
    ArrivingRequest six(controller_, kDeviceOtherCase, 6, five);
    ASSERT_TRUE(WaitCancelled());
    EXPECT_FALSE(six.Answered());

    // Request 5 sees its cancellation, finishes and its thread ends.
    controller_.Remove(kDevice);
    five.Release();
    EXPECT_TRUE(six.answer.get());
    EXPECT_FALSE(six.sawHeldAlive);
    // Request 6 now holds the device, not cancelled.
    EXPECT_FALSE(controller_.IsCancelled(kDevice));
    EXPECT_TRUE(log_.Lines().empty()) << log_.Text();
}

TEST_F(ThreadsControllerTest, OlderRequestIsRefusedAndLeavesTheNewerOneRunning) {
    HeldThread six;
    ASSERT_TRUE(controller_.Add(kDevice, six.id(), 6));
    EXPECT_FALSE(controller_.Add(kDevice, plat::process::CurrentThreadId(), 5));
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                                std::string("DEBUG Out of sequence call (5 < 6), ") + kDeviceText});
    // The late request must not stop the newest right from being applied.
    EXPECT_FALSE(controller_.IsCancelled(kDevice));
}

TEST_F(ThreadsControllerTest, DevicesAreSequencedApart) {
    HeldThread first;
    ASSERT_TRUE(controller_.Add(kDevice, first.id(), 5));
    EXPECT_TRUE(controller_.Add(u"USB\\VID_0781&PID_5567\\OTHER", first.id(), 4));
    EXPECT_FALSE(controller_.IsCancelled(kDevice));
    controller_.Remove(kDevice);
    EXPECT_FALSE(controller_.IsCancelled(kDevice));
    EXPECT_TRUE(controller_.Add(kDevice, first.id(), 1));  // a free device takes any request
}

// Request 5 runs; a request that arrives waits for 5's thread. Before that thread ends, 5 has
// left the controller and a third request has taken the free place without waiting. The
// waiting request then finds the third: a newer one wins, an older one is cancelled in turn.
struct TakenPlaceCase {
    const char* name;
    std::uint32_t waiting;
    std::uint32_t third;
    bool waitingRuns;
    const char* line;
};

void PrintTo(const TakenPlaceCase& c, std::ostream* out) {
    *out << c.name;
}

class TakenPlaceTest : public ThreadsControllerTest,
                       public testing::WithParamInterface<TakenPlaceCase> {};

TEST_P(TakenPlaceTest, WaitingRequestFindsTheThirdInItsPlace) {
    const TakenPlaceCase& c = GetParam();
    HeldThread five;
    ASSERT_TRUE(controller_.Add(kDevice, five.id(), 5));
    ArrivingRequest waiting(controller_, kDevice, c.waiting, five);
    ASSERT_TRUE(WaitCancelled());
    controller_.Remove(kDevice);
    HeldThread third;
    ASSERT_TRUE(controller_.Add(kDevice, third.id(), c.third));
    EXPECT_FALSE(controller_.IsCancelled(kDevice));

    five.Release();
    if (c.waitingRuns) {
        // The third request is cancelled and waited for in turn.
        ASSERT_TRUE(WaitCancelled());
        EXPECT_FALSE(waiting.Answered());
        controller_.Remove(kDevice);
        third.Release();
    }
    EXPECT_EQ(waiting.answer.get(), c.waitingRuns);
    EXPECT_FALSE(controller_.IsCancelled(kDevice));
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{std::string("DEBUG ") + c.line + kDeviceText});
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, TakenPlaceTest,
    testing::Values(
        TakenPlaceCase{"NewerThirdWins", 6, 7, false,
                       "New thread with a HIGHER seq# inserted while wait (6 < 7), stop "},
        TakenPlaceCase{"OlderThirdIsCancelled", 7, 6, true,
                       "New thread with a LOWER seq# inserted while wait (7 > 6), wait again "}),
    [](const testing::TestParamInfo<TakenPlaceCase>& param) { return param.param.name; });

}  // namespace
