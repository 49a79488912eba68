/*
 * Tests the message loop layer: posting, quitting, window and class lifetimes, timers, registered
 * messages, and device and session broadcasts sent from a forked process. Every test window uses
 * one class whose procedure, Recorder, appends each call to a process-wide list, and tests compare
 * that list against expected Received values. The fixture registers the class, clears the list and
 * makes a window before each test, then destroys its windows and drains the queue afterwards.
 * Tests that post from another thread first poll /proc until the waiting thread sleeps. Broadcast
 * tests pump behind a guard timer, so a lost notice fails the test instead of hanging it.
 */
#include "platform/msgloop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/notify.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/time.h"
#include "support/command.h"
#include "support/temp_machine.h"

namespace {

using namespace plat::msgloop;
using namespace std::chrono_literals;
using plat::DWORD;
using plat::notify::Broadcast;

// Name of the single class whose procedure is Recorder; it is also used in other letter cases to
// show that class names match case-insensitively.
constexpr char16_t kRecorderClass[] = u"WardlineTestRecorder";
// Posted to the thread by the recorder on every notice: a notice is handed to the window
// procedure inside GetMessage, which returns only for a message of the queue.
constexpr UINT kNoticeTaken = WM_APP + 9;
// Timer id for the pump deadline, kept apart from the small ids the timer tests use so their ticks
// are never mistaken for it.
constexpr UINT_PTR kGuardTimer = 999;
// Deadline in milliseconds: ten seconds without the awaited calls fails the pump.
constexpr UINT kPatienceMs = 10'000;
// Returned by Recorder so that DispatchMessage's result shows the call reached it; a thread
// message dispatches to 0 instead.
constexpr LRESULT kRecorderResult = 0x5A;

// kDiskGuid is also the tail of kStickName, so an interface header for that class carries the GUID
// twice.
constexpr char16_t kDiskGuid[] = u"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
constexpr char16_t kHidGuid[] = u"{4D1E55B2-F16F-11CF-88CB-001111000030}";
// Device interface name sent in every interface broadcast; its length fixes the header size that
// InterfaceHeader computes.
constexpr char16_t kStickName[] =
    u"\\\\?\\USBSTOR#Disk&Ven_Kingston&Prod_DT_50&Rev_PMAP#0019E06B9C8F&0#"
    u"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";

// What a window procedure was called with; a broadcast header is copied while it is valid.
struct Received {
    HWND window;
    UINT message;
    WPARAM wparam;
    std::string detail;  // the header of WM_DEVICECHANGE, the lparam otherwise

    // Defaulted equality compares all four fields, so a wrong window, event or header size fails
    // the vector comparison.
    bool operator==(const Received&) const = default;
};

// Lets gtest print Received values when a comparison fails; the message number is printed in hex,
// then the stream goes back to decimal for wparam.
std::ostream& operator<<(std::ostream& out, const Received& r) {
    return out << "{window " << r.window << " message 0x" << std::hex << r.message << std::dec
               << " wparam " << r.wparam << " " << r.detail << "}";
}

// Renders a broadcast header as text so it can be compared after the sender's buffer is gone.
// Volume and interface headers list their own fields, and any other type falls back to type and
// size. A zero lparam, as sent with DBT_DEVNODES_CHANGED, gives "no header".
std::string HeaderText(LPARAM lparam) {
    if (lparam == 0) return "no header";
    // The common header is read first; its device type decides which larger structure the same
    // pointer is reinterpreted as.
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
    if (header->dbch_devicetype == plat::notify::DBT_DEVTYP_VOLUME) {
        const auto* volume = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lparam);
        return "volume size " + std::to_string(volume->dbcv_size) + " mask " +
               std::to_string(volume->dbcv_unitmask) + " flags " +
               std::to_string(volume->dbcv_flags);
    }
    if (header->dbch_devicetype == plat::notify::DBT_DEVTYP_DEVICEINTERFACE) {
        const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lparam);
        return "interface size " + std::to_string(device->dbcc_size) + " class " +
               plat::text::ToUtf8(plat::GuidToString(device->dbcc_classguid)) + " name " +
               plat::text::ToUtf8(device->dbcc_name);
    }
    return "type " + std::to_string(header->dbch_devicetype) + " size " +
           std::to_string(header->dbch_size);
}

// Function-local static so every window's procedure appends to one list; SetUp clears it before
// each test.
std::vector<Received>& Calls() {
    static std::vector<Received> calls;
    return calls;
}

// Window procedure for every test window. It records the call and, for device and session notices,
// posts kNoticeTaken to its own thread with a null window so a blocked GetMessage returns. It
// answers kRecorderResult for every message.
LRESULT Recorder(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    Calls().push_back(
        {window, message, wparam,
         message == WM_DEVICECHANGE ? HeaderText(lparam) : "lparam " + std::to_string(lparam)});
    if (message == WM_DEVICECHANGE || message == WM_WTSSESSION_CHANGE)
        PostMessage(nullptr, kNoticeTaken, 0, 0);
    return kRecorderResult;
}

// Expected record for a device notice: the event travels in wparam, and the header text comes from
// InterfaceHeader, VolumeHeader or a literal.
Received Device(HWND window, DWORD event, std::string header) {
    return {window, WM_DEVICECHANGE, event, std::move(header)};
}

// A session notice carries the event in wparam and the session id in lparam, so session 3 is
// recorded as "lparam 3".
Received Session(HWND window, DWORD event, DWORD sessionId) {
    return {window, WM_WTSSESSION_CHANGE, event, "lparam " + std::to_string(sessionId)};
}

// Interface broadcast for the fixed kStickName and the given class GUID text.
Broadcast InterfaceBroadcast(DWORD event, const char16_t* classGuid) {
    Broadcast b;
    b.event = event;
    b.deviceType = plat::notify::DBT_DEVTYP_DEVICEINTERFACE;
    b.deviceInterfaceName = kStickName;
    b.interfaceClassGuid = classGuid;
    return b;
}

Broadcast VolumeBroadcast(DWORD event, DWORD unitMask) {
    Broadcast b;
    b.event = event;
    b.deviceType = plat::notify::DBT_DEVTYP_VOLUME;
    b.unitMask = unitMask;
    return b;
}

Broadcast SessionBroadcast(DWORD event, DWORD sessionId) {
    Broadcast b;
    b.kind = plat::notify::Kind::SessionChange;
    b.event = event;
    b.sessionId = sessionId;
    return b;
}

// Expected text for an interface header. The size is the offset of dbcc_name plus the name in
// UTF-16 units with its terminator, two bytes each; a 10-character name, for example, would add 22
// bytes to the offset.
std::string InterfaceHeader(const char16_t* classGuid) {
    const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                        2 * (std::u16string_view(kStickName).size() + 1);
    return "interface size " + std::to_string(size) + " class " + plat::text::ToUtf8(classGuid) +
           " name " + plat::text::ToUtf8(kStickName);
}

// Expected text for a volume header: the fixed structure size, the unit mask in decimal (0x10
// prints as 16), and zero flags.
std::string VolumeHeader(DWORD unitMask) {
    return "volume size " + std::to_string(sizeof(DEV_BROADCAST_VOLUME)) + " mask " +
           std::to_string(unitMask) + " flags 0";
}

// Sends the broadcasts from a forked process, as the model's changers do; true when all went.
bool SendFromAnotherProcess(const std::vector<Broadcast>& broadcasts) {
    // The child sends every broadcast in order and leaves with _exit, so the copied process skips
    // gtest teardown and static destructors; exit status 1 marks the first failing Send.
    const pid_t pid = fork();
    if (pid == 0) {
        for (const Broadcast& b : broadcasts)
            if (plat::notify::Send(b) != plat::ERROR_SUCCESS) _exit(1);
        _exit(0);
    }
    int status = 0;
    // True only if the child was reaped and exited normally with status 0; a crash or a signal
    // counts as failure.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the thread sleeps in the kernel (blocked in a wait), from its /proc state.
bool Sleeping(DWORD threadId) {
    // threadId is used as a task id under /proc/self/task, so it must be a thread of this process;
    // an unreadable file leaves line empty and the result false.
    std::ifstream stat("/proc/self/task/" + std::to_string(threadId) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter sits two characters after the last ')'. The command name in parentheses may
    // itself contain ')', so the search runs from the end.
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'S';
}

// Builds a sized interface filter; the class GUID is filled in only when text is given, and the
// parse result is not checked.
DEV_BROADCAST_DEVICEINTERFACE_W InterfaceFilter(const char16_t* classGuid) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = plat::notify::DBT_DEVTYP_DEVICEINTERFACE;
    if (classGuid) plat::GuidFromString(classGuid, filter.dbcc_classguid);
    return filter;
}

// With a class, the window hears that interface class and, as the filtered test expects, volume
// notices too; without one, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES asks for every class. The filter
// lives on this stack only for the call.
HDEVNOTIFY RegisterDevices(HWND window, const char16_t* classGuid = nullptr) {
    const DEV_BROADCAST_DEVICEINTERFACE_W filter = InterfaceFilter(classGuid);
    return RegisterDeviceNotification(
        window, reinterpret_cast<const DEV_BROADCAST_HDR*>(&filter),
        classGuid ? DEVICE_NOTIFY_WINDOW_HANDLE : DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
}

class MsgLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Classes live as long as the process; the first test registers them.
        RegisterClass(WindowClass{0, Recorder, kRecorderClass});
        // Cleared before the window is made so each test sees only its own calls.
        Calls().clear();
        window_ = NewWindow();
    }

    // Destroys this test's windows, then drains the queue so leftover posts, notices or ticks
    // cannot reach the next test's GetMessage.
    void TearDown() override {
        for (HWND window : windows_) DestroyWindow(window);
        MSG msg;
        while (PeekMessage(msg, PM_REMOVE)) {
        }
    }

    // Each window goes into windows_ so TearDown destroys it; a failed creation is reported but
    // still returned as null.
    HWND NewWindow() {
        const HWND window = CreateWindow(kRecorderClass, u"test", WS_OVERLAPPEDWINDOW);
        EXPECT_NE(window, nullptr);
        windows_.push_back(window);
        return window;
    }

    // Dispatches messages until `done` holds, failing the test if the guard timer fires first.
    void PumpUntil(const std::function<bool()>& done) {
        // The guard timer lives on window_, so window_ must exist for the whole pump; SetTimer
        // returns the id on success.
        ASSERT_EQ(SetTimer(window_, kGuardTimer, kPatienceMs), kGuardTimer);
        MSG msg;
        while (!done()) {
            // A result of 0 or -1 would mean a quit or an error, neither of which should arrive
            // while pumping.
            ASSERT_EQ(GetMessage(msg), 1);
            ASSERT_FALSE(msg.message == WM_TIMER && msg.wParam == kGuardTimer)
                << "nothing more arrived";
            // Thread messages such as kNoticeTaken have no window, so dispatching them reaches no
            // procedure; done() is checked again after each message.
            DispatchMessage(msg);
        }
        // Reached only when done() held; after a failed assertion the timer stays until TearDown
        // destroys window_.
        KillTimer(window_, kGuardTimer);
    }

    void PumpUntilCalls(size_t count) {
        // Waits for at least count calls; any extra calls are left for the caller's vector
        // comparison to reject.
        PumpUntil([&] { return Calls().size() >= count; });
    }

    TempMachine machine_;
    HWND window_ = nullptr;
    std::vector<HWND> windows_;
};

TEST_F(MsgLoopTest, MessagesPostedFromAnotherThreadWakeTheWaitingThreadInOrder) {
    const DWORD self = plat::process::CurrentThreadId();
    std::thread poster([&] {
        // Waits until this thread is asleep in GetMessage, so the posts test the waking of a
        // blocked wait rather than a queue that was already filled.
        EXPECT_TRUE(WaitUntil([&] { return Sleeping(self); }, 10s));
        EXPECT_TRUE(PostMessage(window_, WM_USER + 1, 11, 22));
        // The thread message is posted second and must arrive second: window and thread messages
        // share one queue in posting order.
        EXPECT_TRUE(PostThreadMessage(self, WM_APP, 33, 44));
    });
    MSG msg;
    ASSERT_EQ(GetMessage(msg), 1);
    EXPECT_EQ(msg.hwnd, window_);
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(msg.wParam, 11u);
    EXPECT_EQ(msg.lParam, 22);
    EXPECT_EQ(DispatchMessage(msg), kRecorderResult);
    EXPECT_EQ(Calls(), (std::vector<Received>{{window_, WM_USER + 1, 11, "lparam 22"}}));

    ASSERT_EQ(GetMessage(msg), 1);
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_EQ(msg.message, WM_APP);
    EXPECT_EQ(msg.wParam, 33u);
    EXPECT_EQ(msg.lParam, 44);
    // TranslateMessage finds nothing to translate in a WM_APP message and returns false.
    EXPECT_FALSE(TranslateMessage(msg));
    EXPECT_EQ(DispatchMessage(msg), 0);  // a thread message has no window to go to
    // Still one call, because the thread message never reached Recorder.
    EXPECT_EQ(Calls().size(), 1u);
    poster.join();
}

TEST_F(MsgLoopTest, QuitEndsGetMessageOnceThePostedMessagesAreTaken) {
    ASSERT_TRUE(PostMessage(window_, WM_USER, 1, 0));
    // The quit is queued between two posts, yet GetMessage returns it only after both, including
    // the one posted after it.
    PostQuitMessage(3);
    ASSERT_TRUE(PostMessage(nullptr, WM_USER, 2, 0));  // to the calling thread
    MSG msg;
    ASSERT_EQ(GetMessage(msg), 1);
    EXPECT_EQ(msg.wParam, 1u);
    ASSERT_EQ(GetMessage(msg), 1);
    EXPECT_EQ(msg.wParam, 2u);
    EXPECT_EQ(msg.hwnd, nullptr);
    // GetMessage returns 0 for WM_QUIT and hands over the exit code in wParam.
    ASSERT_EQ(GetMessage(msg), 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);

    // A quit posted like any message, from another thread, ends the wait too.
    const DWORD self = plat::process::CurrentThreadId();
    std::thread([&] {
        EXPECT_TRUE(WaitUntil([&] { return Sleeping(self); }, 10s));
        // A WM_QUIT posted as an ordinary thread message also makes GetMessage return 0, with its
        // wParam as the code.
        EXPECT_TRUE(PostThreadMessage(self, WM_QUIT, 4, 0));
    }).join();
    ASSERT_EQ(GetMessage(msg), 0);
    EXPECT_EQ(msg.wParam, 4u);
}

TEST_F(MsgLoopTest, WindowsAndQueuesThatAreGoneTakeNoMessages) {
    const HWND doomed = NewWindow();
    ASSERT_TRUE(PostMessage(doomed, WM_USER, 0, 0));
    // Destroying the window also removes the message already posted to it.
    ASSERT_TRUE(DestroyWindow(doomed));
    MSG msg;
    EXPECT_FALSE(PeekMessage(msg, PM_REMOVE)) << "its posted message went with it";
    EXPECT_FALSE(IsWindow(doomed));
    EXPECT_FALSE(PostMessage(doomed, WM_USER, 0, 0));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

    // A thread's windows and queue end with it.
    HWND orphan = nullptr;
    DWORD threadId = 0;
    // The thread ends at join, and its window and queue end with it.
    std::thread([&] {
        orphan = CreateWindow(kRecorderClass, u"orphan", 0);
        threadId = plat::process::CurrentThreadId();
    }).join();
    ASSERT_NE(orphan, nullptr);
    EXPECT_FALSE(IsWindow(orphan));
    EXPECT_FALSE(PostMessage(orphan, WM_USER, 0, 0));
    EXPECT_FALSE(PostThreadMessage(threadId, WM_USER, 0, 0));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(MsgLoopTest, OnlyTheWindowsThreadHandlesItsTimersAndItsEnd) {
    std::thread([&] {
        // A thread that does not own the window gets 0 from SetTimer with access denied, and its
        // DestroyWindow is refused as well.
        EXPECT_EQ(SetTimer(window_, 1, 100), 0u);
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
        EXPECT_FALSE(DestroyWindow(window_));
        // Posting and the user data are open to every thread.
        EXPECT_TRUE(PostMessage(window_, WM_USER, 7, 0));
        // SetWindowLongPtr returns the previous value, which is 0 for a fresh window.
        EXPECT_EQ(SetWindowLongPtr(window_, GWLP_USERDATA, 0xC0DE), 0);
    }).join();
    EXPECT_TRUE(IsWindow(window_));
    EXPECT_EQ(GetWindowLongPtr(window_, GWLP_USERDATA), 0xC0DE);
    MSG msg;
    ASSERT_TRUE(PeekMessage(msg, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 7u);
}

TEST_F(MsgLoopTest, ClassesWindowsAndUserData) {
    // Class names compare case-insensitively, so the lowercase name collides with kRecorderClass.
    EXPECT_EQ(RegisterClass(WindowClass{0, Recorder, u"wardlinetestrecorder"}), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    // A class with no window procedure is refused.
    EXPECT_EQ(RegisterClass(WindowClass{0, nullptr, u"NoProcedure"}), 0);
    EXPECT_EQ(CreateWindow(u"NoSuchClass", u"x", 0), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    // kRecorderClass still has window_, so it cannot be unregistered.
    EXPECT_FALSE(UnregisterClass(kRecorderClass));
    EXPECT_EQ(plat::GetLastError(), ERROR_CLASS_HAS_WINDOWS);

    const ATOM atom = RegisterClass(WindowClass{CS_OWNDC, Recorder, u"WardlineTestShortLived"});
    EXPECT_GE(atom, kFirstRegisteredMessage);
    // Unregistering matches names case-insensitively too; a second attempt finds no class.
    EXPECT_TRUE(UnregisterClass(u"WARDLINETESTSHORTLIVED"));
    EXPECT_FALSE(UnregisterClass(u"WardlineTestShortLived"));
    EXPECT_EQ(plat::GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);

    EXPECT_EQ(GetWindowLongPtr(window_, GWLP_USERDATA), 0);
    EXPECT_EQ(SetWindowLongPtr(window_, GWLP_USERDATA, 0xC123), 0);
    EXPECT_EQ(SetWindowLongPtr(window_, GWLP_USERDATA, 0xC124), 0xC123);
    EXPECT_EQ(GetWindowLongPtr(window_, GWLP_USERDATA), 0xC124);
    // An index other than GWLP_USERDATA gives 0 and sets ERROR_INVALID_INDEX.
    EXPECT_EQ(GetWindowLongPtr(window_, -4), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_INDEX);
}

TEST_F(MsgLoopTest, RegisteredMessageNumbersAreSharedByNameWithinTheProcess) {
    // Registered message numbers must lie between kFirstRegisteredMessage and 0xFFFF.
    const UINT stop = RegisterWindowMessage(u"Kav.Stop.Main.MessageProcessing");
    EXPECT_GE(stop, kFirstRegisteredMessage);
    EXPECT_LE(stop, 0xFFFFu);
    // The same name in any letter case and from any thread of the process maps to one number;
    // another name gets a different number, and an empty name gets 0.
    EXPECT_EQ(RegisterWindowMessage(u"KAV.STOP.main.messageprocessing"), stop);
    std::thread([&] {
        EXPECT_EQ(RegisterWindowMessage(u"Kav.Stop.Main.MessageProcessing"), stop);
    }).join();
    const UINT other = RegisterWindowMessage(u"Wardline.Test.Other");
    EXPECT_GE(other, kFirstRegisteredMessage);
    EXPECT_NE(other, stop);
    EXPECT_EQ(RegisterWindowMessage(u""), 0u);
}

TEST_F(MsgLoopTest, AOneShotTimerFiresOnceWhenItsHandlerKillsIt) {
    const std::uint64_t start = plat::time::GetTickCount64();
    // SetTimer returns the timer id on success, here 1.
    ASSERT_EQ(SetTimer(window_, 1, 40), 1u);
    MSG msg;
    ASSERT_EQ(GetMessage(msg), 1);
    EXPECT_EQ(msg.hwnd, window_);
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, 1u);
    // The first tick comes no sooner than the 40 ms period.
    EXPECT_GE(plat::time::GetTickCount64() - start, 40u);
    EXPECT_EQ(DispatchMessage(msg), kRecorderResult);
    // Killing the timer once its tick has been taken makes it one-shot.
    EXPECT_TRUE(KillTimer(window_, 1));

    // A later timer is the next message: the first one does not come again.
    ASSERT_EQ(SetTimer(window_, 2, 150), 2u);
    ASSERT_EQ(GetMessage(msg), 1);
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, 2u);
    EXPECT_TRUE(KillTimer(window_, 2));
    EXPECT_FALSE(KillTimer(window_, 1));
    // Only the first tick was dispatched, so Recorder saw a single WM_TIMER with lparam 0.
    EXPECT_EQ(Calls(), (std::vector<Received>{{window_, WM_TIMER, 1, "lparam 0"}}));
}

TEST_F(MsgLoopTest, APeriodicTimerFiresEveryPeriod) {
    constexpr UINT kPeriod = 25;
    const std::uint64_t start = plat::time::GetTickCount64();
    ASSERT_EQ(SetTimer(window_, 3, kPeriod), 3u);
    MSG msg;
    for (int tick = 0; tick < 4; ++tick) {
        ASSERT_EQ(GetMessage(msg), 1);
        ASSERT_EQ(msg.message, WM_TIMER);
        ASSERT_EQ(msg.wParam, 3u);
    }
    // Each period starts when the previous tick is taken, so four ticks take at least four
    // periods however late this thread ran in between.
    EXPECT_GE(plat::time::GetTickCount64() - start, 4u * kPeriod);
    // QueryTimer reports the period the timer was set with, and fails once the timer is killed.
    UINT elapse = 0;
    EXPECT_TRUE(QueryTimer(window_, 3, elapse));
    EXPECT_EQ(elapse, kPeriod);
    KillTimer(window_, 3);
    EXPECT_FALSE(QueryTimer(window_, 3, elapse));
}

TEST_F(MsgLoopTest, SettingAnArmedTimerAgainPushesItBack) {
    constexpr UINT_PTR kBatch = 4;
    constexpr UINT_PTR kNudge = 5;
    ASSERT_EQ(SetTimer(window_, kBatch, 150), kBatch);
    ASSERT_EQ(SetTimer(window_, kNudge, 60), kNudge);
    MSG msg;
    ASSERT_EQ(GetMessage(msg), 1);
    ASSERT_EQ(msg.wParam, kNudge);
    KillTimer(window_, kNudge);
    const std::uint64_t rearmed = plat::time::GetTickCount64();
    // Setting kBatch again replaces its period and restarts its count: if the re-arm happens about
    // 60 ms in, the tick comes near 260 ms rather than at the first 150 ms mark.
    ASSERT_EQ(SetTimer(window_, kBatch, 200), kBatch);
    UINT elapse = 0;
    EXPECT_TRUE(QueryTimer(window_, kBatch, elapse));
    EXPECT_EQ(elapse, 200u);

    ASSERT_EQ(GetMessage(msg), 1);
    EXPECT_EQ(msg.wParam, kBatch);
    EXPECT_GE(plat::time::GetTickCount64() - rearmed, 200u);
    KillTimer(window_, kBatch);
}

TEST_F(MsgLoopTest, PeriodsThatWentByGiveOneTimerMessageAfterThePostedOnes) {
    ASSERT_EQ(SetTimer(window_, 6, 0), 6u);  // raised to the minimum
    UINT elapse = 0;
    ASSERT_TRUE(QueryTimer(window_, 6, elapse));
    EXPECT_EQ(elapse, USER_TIMER_MINIMUM);
    // Several periods go by while nobody asks for messages.
    plat::sync::Sleep(8 * USER_TIMER_MINIMUM);
    ASSERT_TRUE(PostMessage(window_, WM_USER, 0, 0));

    MSG msg;
    ASSERT_TRUE(PeekMessage(msg, PM_REMOVE));
    // The post comes first although the timer was already due, because a timer tick is produced
    // only when nothing posted is waiting.
    EXPECT_EQ(msg.message, WM_USER);
    ASSERT_TRUE(PeekMessage(msg, PM_NOREMOVE));
    // PM_NOREMOVE leaves the tick in place, so the next removing peek returns the same message.
    EXPECT_EQ(msg.message, WM_TIMER);
    ASSERT_TRUE(PeekMessage(msg, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, 6u);
    // Eight missed periods yield a single WM_TIMER, not eight.
    EXPECT_FALSE(PeekMessage(msg, PM_REMOVE));
    KillTimer(window_, 6);
}

TEST_F(MsgLoopTest, DeviceBroadcastsOfAnotherProcessArriveAsDeviceChangeWithTheirHeader) {
    // window_ registers for all interface classes, so every broadcast below reaches it.
    ASSERT_NE(RegisterDevices(window_), nullptr);
    Broadcast nodes;
    nodes.event = plat::notify::DBT_DEVNODES_CHANGED;
    Broadcast port;
    port.event = plat::notify::DBT_DEVICEARRIVAL;
    // A header type the recorder does not decode; only the common header arrives, so it renders
    // through the type-and-size fallback.
    port.deviceType = 3;
    const struct {
        Broadcast sent;
        Received expected;
    } cases[] = {
        {InterfaceBroadcast(plat::notify::DBT_DEVICEARRIVAL, kDiskGuid),
         Device(window_, plat::notify::DBT_DEVICEARRIVAL, InterfaceHeader(kDiskGuid))},
        {VolumeBroadcast(plat::notify::DBT_DEVICEARRIVAL, 0x10),
         Device(window_, plat::notify::DBT_DEVICEARRIVAL, VolumeHeader(0x10))},
        {nodes, Device(window_, plat::notify::DBT_DEVNODES_CHANGED, "no header")},
        {VolumeBroadcast(plat::notify::DBT_DEVICEREMOVECOMPLETE, 0x30),
         Device(window_, plat::notify::DBT_DEVICEREMOVECOMPLETE, VolumeHeader(0x30))},
        {InterfaceBroadcast(plat::notify::DBT_DEVICEREMOVECOMPLETE, kDiskGuid),
         Device(window_, plat::notify::DBT_DEVICEREMOVECOMPLETE, InterfaceHeader(kDiskGuid))},
        {port, Device(window_, plat::notify::DBT_DEVICEARRIVAL,
                      "type 3 size " + std::to_string(sizeof(DEV_BROADCAST_HDR)))},
    };
    // Split into parallel lists so one fork sends every broadcast in order, and the calls must
    // match in that same order.
    std::vector<Broadcast> sent;
    std::vector<Received> expected;
    for (const auto& c : cases) {
        sent.push_back(c.sent);
        expected.push_back(c.expected);
    }
    ASSERT_TRUE(SendFromAnotherProcess(sent));
    PumpUntilCalls(expected.size());
    EXPECT_EQ(Calls(), expected);
}

TEST_F(MsgLoopTest, WithoutAllClassesOnlyTheFilteredInterfaceClassIsReported) {
    ASSERT_NE(RegisterDevices(window_), nullptr);
    const HWND hidOnly = NewWindow();
    ASSERT_NE(RegisterDevices(hidOnly, kHidGuid), nullptr);
    ASSERT_TRUE(SendFromAnotherProcess({
        InterfaceBroadcast(plat::notify::DBT_DEVICEARRIVAL, kDiskGuid),
        InterfaceBroadcast(plat::notify::DBT_DEVICEARRIVAL, kHidGuid),
        VolumeBroadcast(plat::notify::DBT_DEVICEARRIVAL, 0x4),
    }));
    // window_ hears both interface classes and hidOnly hears only kHidGuid, while the volume
    // notice reaches both; for each broadcast window_ is called before hidOnly.
    const std::vector<Received> expected = {
        Device(window_, plat::notify::DBT_DEVICEARRIVAL, InterfaceHeader(kDiskGuid)),
        Device(window_, plat::notify::DBT_DEVICEARRIVAL, InterfaceHeader(kHidGuid)),
        Device(hidOnly, plat::notify::DBT_DEVICEARRIVAL, InterfaceHeader(kHidGuid)),
        Device(window_, plat::notify::DBT_DEVICEARRIVAL, VolumeHeader(0x4)),
        Device(hidOnly, plat::notify::DBT_DEVICEARRIVAL, VolumeHeader(0x4)),
    };
    PumpUntilCalls(expected.size());
    EXPECT_EQ(Calls(), expected);
}

TEST_F(MsgLoopTest, SessionChangesReachOnlyTheWindowsRegisteredForThem) {
    ASSERT_TRUE(WTSRegisterSessionNotification(window_, NOTIFY_FOR_ALL_SESSIONS));
    const HWND devicesOnly = NewWindow();
    ASSERT_NE(RegisterDevices(devicesOnly), nullptr);
    ASSERT_TRUE(SendFromAnotherProcess({
        SessionBroadcast(plat::notify::WTS_SESSION_LOGON, 3),
        SessionBroadcast(plat::notify::WTS_SESSION_LOGOFF, 3),
        VolumeBroadcast(plat::notify::DBT_DEVICEARRIVAL, 0x8),
    }));
    // Session notices reach only window_, which registered for sessions, and the volume notice
    // reaches only devicesOnly, which registered for devices.
    const std::vector<Received> expected = {
        Session(window_, plat::notify::WTS_SESSION_LOGON, 3),
        Session(window_, plat::notify::WTS_SESSION_LOGOFF, 3),
        Device(devicesOnly, plat::notify::DBT_DEVICEARRIVAL, VolumeHeader(0x8)),
    };
    PumpUntilCalls(expected.size());
    EXPECT_EQ(Calls(), expected);

    // A further registration with NOTIFY_FOR_THIS_SESSION is refused with ERROR_NOT_SUPPORTED.
    EXPECT_FALSE(WTSRegisterSessionNotification(window_, NOTIFY_FOR_THIS_SESSION));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_SUPPORTED);
}

TEST_F(MsgLoopTest, UnregisteredWindowsHearNothingMore) {
    const HDEVNOTIFY devices = RegisterDevices(window_);
    ASSERT_NE(devices, nullptr);
    ASSERT_TRUE(WTSRegisterSessionNotification(window_, NOTIFY_FOR_ALL_SESSIONS));
    // witness registers for both kinds, so its calls show the broadcasts were delivered, and the
    // silence of window_ is then due to unregistering.
    const HWND witness = NewWindow();
    ASSERT_NE(RegisterDevices(witness), nullptr);
    ASSERT_TRUE(WTSRegisterSessionNotification(witness, NOTIFY_FOR_ALL_SESSIONS));

    EXPECT_TRUE(UnregisterDeviceNotification(devices));
    // A device handle can be unregistered once; the second call fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(UnregisterDeviceNotification(devices));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
    EXPECT_TRUE(WTSUnRegisterSessionNotification(window_));

    ASSERT_TRUE(SendFromAnotherProcess({
        SessionBroadcast(plat::notify::WTS_SESSION_LOGON, 1),
        VolumeBroadcast(plat::notify::DBT_DEVICEARRIVAL, 0x8),
    }));
    const std::vector<Received> expected = {
        Session(witness, plat::notify::WTS_SESSION_LOGON, 1),
        Device(witness, plat::notify::DBT_DEVICEARRIVAL, VolumeHeader(0x8)),
    };
    PumpUntilCalls(expected.size());
    EXPECT_EQ(Calls(), expected);
}

TEST_F(MsgLoopTest, ARegistrationMadeWhileTheWindowsThreadWaitsIsHeardAtOnce) {
    // Armed before the registrar starts, so a lost broadcast makes GetMessage return the guard
    // tick instead of hanging the test.
    ASSERT_EQ(SetTimer(window_, kGuardTimer, kPatienceMs), kGuardTimer);
    const DWORD self = plat::process::CurrentThreadId();
    std::thread registrar([&] {
        EXPECT_TRUE(WaitUntil([&] { return Sleeping(self); }, 10s));
        // Registration and sending happen on another thread while this one is already blocked, so
        // the notice must wake the sleeping wait on its own; this send is made in-process rather
        // than through a fork.
        EXPECT_NE(RegisterDevices(window_), nullptr);
        EXPECT_EQ(plat::notify::Send(VolumeBroadcast(plat::notify::DBT_DEVICEARRIVAL, 0x2)),
                  plat::ERROR_SUCCESS);
    });
    MSG msg;
    ASSERT_EQ(GetMessage(msg), 1);
    // The first message must be kNoticeTaken, since Recorder already ran inside GetMessage and
    // posted it.
    EXPECT_EQ(msg.message, kNoticeTaken) << "the guard timer fired: the broadcast was not heard";
    registrar.join();
    KillTimer(window_, kGuardTimer);
    EXPECT_EQ(Calls(), std::vector<Received>{
                           Device(window_, plat::notify::DBT_DEVICEARRIVAL, VolumeHeader(0x2))});
}

TEST_F(MsgLoopTest, DeviceRegistrationsNeedAWindowAndAnInterfaceFilter) {
    const DEV_BROADCAST_DEVICEINTERFACE_W filter = InterfaceFilter(nullptr);
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(&filter);
    // A null filter is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(RegisterDeviceNotification(window_, nullptr, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES),
              nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterDeviceNotification(window_, header, 1), nullptr);  // a service handle
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_FLAGS);
    // A volume header is refused with ERROR_NOT_SUPPORTED even with an interface-sized length:
    // only interface filters register.
    DEV_BROADCAST_HDR volume{sizeof(DEV_BROADCAST_DEVICEINTERFACE_W),
                             plat::notify::DBT_DEVTYP_VOLUME, 0};
    EXPECT_EQ(RegisterDeviceNotification(window_, &volume, 0), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_SUPPORTED);
    // A destroyed window can register for neither device nor session notices.
    const HWND gone = NewWindow();
    DestroyWindow(gone);
    EXPECT_EQ(RegisterDeviceNotification(gone, header, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES),
              nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(WTSRegisterSessionNotification(gone, NOTIFY_FOR_ALL_SESSIONS));
}

}  // namespace
