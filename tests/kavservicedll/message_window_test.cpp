/*
 * Tests the window procedure of MessageWindow. Each device notice arms a one-shot enumeration
 * timer whose delay depends on the notice, and a volume arrival sets a flag that the timer tick
 * clears. The tests also cover the stop message, the tray-mode text taken from a setting, and the
 * periodic network check that posts "rights list changed" through the event manager. The session
 * tests run each notice in a freshly started child process and compare the log lines it wrote.
 * Header builds the broadcast structures that are passed as lparam, RightsChanges collects the
 * posted payloads, and SetCable flips the Ethernet adapter's state in the model database.
 */
#include "kavservicedll/core/MessageWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/events/EvtMan.h"
#include "platform/model/model.h"
#include "platform/model/model_tables.h"
#include "platform/net.h"
#include "platform/notify.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "support/command.h"
#include "support/temp_machine.h"

namespace {

using namespace plat::msgloop;
using namespace std::chrono_literals;
using plat::DWORD;
namespace notify = plat::notify;

// The class is registered in SetUp, and every window the fixture creates belongs to it.
constexpr char16_t kTestClass[] = u"KavMessageWindowTest";

// A broadcast header as the window procedure gets it; type 0 means no header (lparam 0).
class Header {
public:
    // A volume header gets its own structure; every other nonzero type, including kPort, gets the
    // device-interface layout with only its size and type filled in.
    explicit Header(DWORD deviceType) : type_(deviceType) {
        if (deviceType == notify::DBT_DEVTYP_VOLUME) {
            volume_ = {sizeof volume_, deviceType, 0, 0x10, 0};
        } else if (deviceType != 0) {
            device_ = {};
            device_.dbcc_size = sizeof device_;
            device_.dbcc_devicetype = deviceType;
        }
    }
    // Copying is deleted because lparam hands out the address of a member, and a copy would hand
    // out addresses into the copy instead.
    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;

    // The result points into this object, so the Header must outlive the Handle call it is passed
    // to; type 0 yields 0, which is the "no header" case.
    LPARAM lparam() const {
        if (type_ == 0) return 0;
        if (type_ == notify::DBT_DEVTYP_VOLUME) return reinterpret_cast<LPARAM>(&volume_);
        return reinterpret_cast<LPARAM>(&device_);
    }

private:
    DWORD type_;
    DEV_BROADCAST_VOLUME volume_{};
    DEV_BROADCAST_DEVICEINTERFACE_W device_{};
};

// One WM_DEVICECHANGE to deliver: code goes in wparam, and deviceType picks the Header passed as
// lparam.
struct Notice {
    DWORD code;
    DWORD deviceType;  // 0: no header
};

constexpr DWORD kInterface = notify::DBT_DEVTYP_DEVICEINTERFACE;
constexpr DWORD kVolume = notify::DBT_DEVTYP_VOLUME;
// A device type outside the two named ones; the case table expects its arrival to arm the timer
// like an interface arrival, at 450.
constexpr DWORD kPort = 3;
constexpr DWORD kArrival = notify::DBT_DEVICEARRIVAL;
constexpr DWORD kRemoval = notify::DBT_DEVICEREMOVECOMPLETE;
constexpr DWORD kNodesChanged = notify::DBT_DEVNODES_CHANGED;

class MessageWindowTest : public ::testing::Test {
protected:
    // Each test gets its own window_ on top of the scratch machine_, which is built before SetUp
    // runs.
    void SetUp() override {
        RegisterClass(WindowClass{0, DefWindowProc, kTestClass});  // once per process
        window_ = NewWindow();
    }
    void TearDown() override {
        // Covers window_ and every window a case table made, since NewWindow records them all.
        for (HWND window : windows_) DestroyWindow(window);
    }

    HWND NewWindow() {
        const HWND window = CreateWindow(kTestClass, u"test", 0);
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions returning void.
        EXPECT_NE(window, nullptr);
        windows_.push_back(window);
        return window;
    }

    // The period the enumeration timer of `window` is armed with, if it is.
    static std::optional<UINT> EnumerationDelay(HWND window) {
        UINT elapse = 0;
        // A timer that is not set yields nullopt, so a test can tell "not armed" apart from any
        // period.
        if (!QueryTimer(window, MessageWindow::kEnumerationTimer, elapse)) return std::nullopt;
        return elapse;
    }

    TempMachine machine_;
    HWND window_ = nullptr;
    std::vector<HWND> windows_;
};

// Every case uses a new window and a new MessageWindow, so neither the timer nor the volume flag
// carries over. Worked example, "a stick": the interface arrival arms 450, then the volume arrival
// re-arms at 750 and sets the flag, so the last notice's delay wins. After a volume arrival, node
// changes leave 750 in place, but a removal still re-arms at 2500 while the flag stays set.
TEST_F(MessageWindowTest, DeviceNoticesArmOneEnumerationWithTheDelayOfTheLastNotice) {
    const struct {
        const char* name;
        std::vector<Notice> notices;
        std::optional<UINT> delay;
        bool volumeArrived;
    } cases[] = {
        {"interface arrival", {{kArrival, kInterface}}, 450, false},
        {"volume arrival", {{kArrival, kVolume}}, 750, true},
        {"a stick: its interface, then its volume",
         {{kArrival, kInterface}, {kArrival, kVolume}},
         750,
         true},
        {"nodes changed after a volume arrival do not re-arm",
         {{kArrival, kVolume}, {kNodesChanged, 0}, {kNodesChanged, 0}},
         750,
         true},
        {"nodes changed alone", {{kNodesChanged, 0}}, 2500, false},
        {"removal", {{kRemoval, kInterface}}, 2500, false},
        {"interface arrival, then removal",
         {{kArrival, kInterface}, {kRemoval, kVolume}},
         2500,
         false},
        {"a removal after a volume arrival re-arms, the flag stays",
         {{kArrival, kVolume}, {kRemoval, kVolume}},
         2500,
         true},
        {"arrival of a port", {{kArrival, kPort}}, 450, false},
        {"arrival without a header", {{kArrival, 0}}, 450, false},
        {"query-remove, remove-pending and other codes",
         {{0x8001, kInterface}, {0x8003, kVolume}, {0x0018, 0}},
         std::nullopt,
         false},
        {"other codes leave an armed timer as it is",
         {{kArrival, kInterface}, {0x8006, kVolume}},
         450,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HWND window = NewWindow();
        MessageWindow procedure;
        for (const Notice& notice : c.notices) {
            const Header header(notice.deviceType);
            // Every WM_DEVICECHANGE, whatever its code or header, is answered with 1.
            EXPECT_EQ(procedure.Handle(window, WM_DEVICECHANGE, notice.code, header.lparam()), 1);
        }
        EXPECT_EQ(EnumerationDelay(window), c.delay);
        EXPECT_EQ(procedure.volumeArrived(), c.volumeArrived);
    }
}

// The enumeration tick is answered with 1, kills its own timer and clears the flag; the flag is
// what was holding node changes back from re-arming.
TEST_F(MessageWindowTest, TheEnumerationTimerRunsOnceAndClearsTheVolumeFlag) {
    MessageWindow procedure;
    const Header volume(kVolume);
    procedure.Handle(window_, WM_DEVICECHANGE, kArrival, volume.lparam());
    ASSERT_TRUE(procedure.volumeArrived());

    // This calls Handle directly, so no real timer message is needed.
    EXPECT_EQ(procedure.Handle(window_, WM_TIMER, MessageWindow::kEnumerationTimer, 0), 1);
    EXPECT_EQ(EnumerationDelay(window_), std::nullopt) << "one-shot";
    EXPECT_FALSE(procedure.volumeArrived());

    // With the flag clear, node changes arm the timer again.
    procedure.Handle(window_, WM_DEVICECHANGE, kNodesChanged, 0);
    EXPECT_EQ(EnumerationDelay(window_), 2500u);
}

// The registered stop number is placed in the window's user data first. Handling it returns that
// same number as the LRESULT and arms no timer, even with an arrival code in wparam.
TEST_F(MessageWindowTest, TheStopMessageIsAnsweredWithItsOwnNumberAndNothingElseHappens) {
    const UINT stop = RegisterWindowMessage(u"Kav.Stop.Main.MessageProcessing");
    SetWindowLongPtr(window_, GWLP_USERDATA, stop);
    MessageWindow procedure;
    EXPECT_EQ(procedure.Handle(window_, stop, kArrival, 0), static_cast<LRESULT>(stop));
    EXPECT_EQ(EnumerationDelay(window_), std::nullopt);
    // Another registered message is not the stop message: default processing.
    EXPECT_EQ(procedure.Handle(window_, RegisterWindowMessage(u"Kav.Test.Other"), 0, 0), 0);
}

// The case table shows that 0 and 2 pass through unchanged, while a missing value, 1 or any other
// value such as 7 all give 1.
TEST_F(MessageWindowTest, TheTrayModeMessageFollowsTheSetting) {
    const struct {
        const char* name;
        std::optional<DWORD> mode;
        const char16_t* expected;
    } cases[] = {
        {"0 hides the notifier", 0, u"kav_show_notifier:0"},
        {"missing", std::nullopt, u"kav_show_notifier:1"},
        {"2", 2, u"kav_show_notifier:2"},
        {"1", 1, u"kav_show_notifier:1"},
        {"any other value", 7, u"kav_show_notifier:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh machine per case, so a value written by an earlier case is not read as the
        // setting of the next one.
        TempMachine machine;
        if (c.mode) ApplicationSettings::Instance().PutDword(setting::kModeTray, *c.mode);
        EXPECT_EQ(MessageWindow::TrayModeMessage(), c.expected);
    }
}

// The payloads of "rights list changed" as the event manager delivers them.
class RightsChanges {
public:
    // The instance is created once and never deleted, so the context pointer handed to Subscribe
    // stays valid for the life of the process.
    static RightsChanges& Instance() {
        static RightsChanges* changes = [] {
            auto* created = new RightsChanges;
            CEvtMan::Instance().Subscribe(event::kRightsListChanged, Record, created);
            return created;
        }();
        return *changes;
    }

    // What was posted since the last call: a marker posted now arrives after all of it.
    std::vector<std::uint32_t> Take() {
        // The marker goes through the same channel as the real payloads; once it is the last one
        // recorded, everything posted earlier is already in the list.
        CEvtMan::Instance().SendMessageW(event::kRightsListChanged, &kMarker, sizeof kMarker);
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::lock_guard hold(lock_);
                return !payloads_.empty() && payloads_.back() == kMarker;
            },
            10s));
        std::lock_guard hold(lock_);
        // Everything except the trailing marker is returned, and the list is emptied for the next
        // call.
        std::vector<std::uint32_t> taken(payloads_.begin(), payloads_.end() - 1);
        payloads_.clear();
        return taken;
    }

private:
    static constexpr std::uint32_t kMarker = 0xFEEDFACE;

    // Only the first four bytes of the payload are read; memcpy avoids assuming record.data is
    // aligned. The lock is needed because Take reads the list while waiting.
    static void Record(const EventRecord& record, void* context) {
        auto* self = static_cast<RightsChanges*>(context);
        std::uint32_t payload = 0;
        std::memcpy(&payload, record.data, sizeof payload);
        std::lock_guard hold(self->lock_);
        self->payloads_.push_back(payload);
    }

    std::mutex lock_;
    std::vector<std::uint32_t> payloads_;
};

// Only the first Ethernet adapter row is changed and written back. If there is no Ethernet
// adapter, the lambda returns ERROR_FILE_NOT_FOUND and the assertion fails.
void SetCable(bool plugged) {
    const plat::WinError error = plat::model::WithDb(true, [&](sqlite3* db) {
        std::vector<plat::model::AdapterRow> rows;
        if (plat::WinError e = plat::model::ReadAdapters(db, rows)) return e;
        for (plat::model::AdapterRow& row : rows) {
            if (row.ifType != plat::net::IF_TYPE_ETHERNET_CSMACD) continue;
            row.operStatus =
                plugged ? plat::net::IF_OPER_STATUS_UP : plat::net::IF_OPER_STATUS_DOWN;
            return plat::model::PutAdapter(db, row);
        }
        return plat::ERROR_FILE_NOT_FOUND;
    });
    ASSERT_EQ(error, plat::ERROR_SUCCESS);
}

using Payloads = std::vector<std::uint32_t>;

TEST_F(MessageWindowTest, ANetworkChangeAfterTheFirstTickPostsOneRightsListChange) {
    RightsChanges& changes = RightsChanges::Instance();
    // The singleton is shared across tests, so payloads left by earlier tests are drained before
    // this procedure exists.
    changes.Take();
    MessageWindow procedure;

    // The tick goes through the window procedure and on to default processing.
    EXPECT_EQ(procedure.Handle(window_, WM_TIMER, MessageWindow::kPeriodicTimer, 0), 0);
    // The first tick finds the cable still connected, so nothing is posted.
    procedure.OnPeriodicTimer();
    EXPECT_EQ(changes.Take(), Payloads{}) << "connected and unchanged";

    SetCable(false);
    procedure.OnPeriodicTimer();
    EXPECT_EQ(changes.Take(), Payloads{0});
    procedure.OnPeriodicTimer();
    EXPECT_EQ(changes.Take(), Payloads{}) << "still unplugged";

    SetCable(true);
    procedure.OnPeriodicTimer();
    EXPECT_EQ(changes.Take(), Payloads{0});
}

// Without a baseline, the first tick takes the already-unplugged state as its starting point and
// posts nothing; only the later replug is reported.
TEST_F(MessageWindowTest, AChangeBeforeTheFirstTickIsNotReported) {
    RightsChanges& changes = RightsChanges::Instance();
    changes.Take();
    MessageWindow procedure;
    SetCable(false);
    procedure.OnPeriodicTimer();
    EXPECT_EQ(changes.Take(), Payloads{});
    SetCable(true);
    procedure.OnPeriodicTimer();
    EXPECT_EQ(changes.Take(), Payloads{0});
}

// The thread reads the state before its first walk: a cable pulled before the first tick is
// reported by it, so a WiFi right decided on the old state does not stand for good.
TEST_F(MessageWindowTest, AChangeAfterTheBaselineIsReportedByTheFirstTick) {
    RightsChanges& changes = RightsChanges::Instance();
    changes.Take();
    MessageWindow procedure;
    // The state is read here, while the cable is plugged, so the first tick compares against it
    // and reports the unplug.
    procedure.ReadNetworkBaseline();
    SetCable(false);
    procedure.OnPeriodicTimer();
    EXPECT_EQ(changes.Take(), Payloads{0});
    procedure.OnPeriodicTimer();
    EXPECT_EQ(changes.Take(), Payloads{});
}

// Reads the whole file unconverted; the byte size is what HandleSessionNoticeInAFreshProcess uses
// as its offset.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// "LEVEL message" for each log line, without time, thread and call site.
std::string LevelsAndMessages(const std::string& lines) {
    // Skips three whitespace-separated fields, captures the level, then the message up to a
    // trailing bracketed call site. For example, "d t 12 INFO hi there [x.cpp:9]" becomes "INFO hi
    // there". A line that does not match is kept with an "unparsed: " prefix, so it makes the
    // caller's regex fail visibly.
    static const std::regex kLine(R"(^\S+ \S+ \S+ (\S+) +(.*) \[[^\]]*\]$)");
    std::istringstream in(lines);
    std::string result;
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        result += std::regex_match(line, match, kLine) ? match[1].str() + " " + match[2].str()
                                                       : "unparsed: " + line;
        result += "\n";
    }
    return result;
}

// The process's log is decided once, at its first line: a fresh process whose first line comes
// after C:\qorclient.log exists logs there. It handles the notice and prints the lines it wrote.
[[noreturn]] void HandleSessionNoticeInAFreshProcess(DWORD code, DWORD sessionId) {
    std::string written;
    {
        TempMachine machine;
        const std::filesystem::path log = *plat::paths::ToHost(u"C:\\qorclient.log");
        // The log file must exist before the process writes its first line, because that first
        // line decides where the log goes.
        std::ofstream(log).put('\n');
        CEvtMan::Instance();  // its start writes lines of its own
        // Measured after the event manager has written its own start lines, so the substring below
        // holds only what the handler wrote.
        const size_t before = ReadText(log).size();
        MessageWindow procedure;
        // A null window is passed; the session path in this test needs only the code and the
        // session id.
        procedure.Handle(nullptr, WM_WTSSESSION_CHANGE, code, sessionId);
        written = ReadText(log).substr(before);
    }
    std::fputs(LevelsAndMessages(written).c_str(), stderr);
    std::fflush(stderr);
    // _Exit skips destructors and atexit handlers, so the child ends with code 0 right after its
    // output, without any further teardown writing to stderr.
    std::_Exit(0);
}

TEST(MessageWindowSessionTest, SessionNoticesWriteTheirLinesAndPostTheirEvents) {
    // The "threadsafe" style re-executes the test binary for each child, so every child really is
    // a fresh process whose log has not yet been chosen.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        DWORD code;
        DWORD sessionId;
        const char* lines;
    } cases[] = {
        {notify::WTS_SESSION_LOGON, 1,
         "^INFO Terminal Services session: 1 changed, event: 5\n"
         "INFO Somebody logged on to the computer!\n"
         "INFO Event: user login\\(708\\), [0-9]+, size: 1\n$"},
        {notify::WTS_SESSION_LOGOFF, 3,
         "^INFO Terminal Services session: 3 changed, event: 6\n"
         "INFO Somebody logged off!\n"
         "INFO Event: user logoff\\(709\\), [0-9]+, size: 1\n$"},
        {7, 2, "^INFO Terminal Services session: 2 changed, event: 7\n$"},  // lock
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EXIT(HandleSessionNoticeInAFreshProcess(c.code, c.sessionId),
                    testing::ExitedWithCode(0), testing::ContainsRegex(c.lines));
    }
}

}  // namespace
