/*
 * Tests the service logger and its helpers. Logger::Create takes the executable's path and chooses
 * a log file, or none, from switch files next to the executable and fixed log files on C:, either
 * emptying or appending to the chosen file. Each line holds the date, time, thread id and padded
 * level, then the message, then the function and the file's base name with the line number, and is
 * flushed at once. FixedClock pins the clock so lines can be compared whole. Each test works in a
 * TempMachine, with Windows paths mapped to host paths. The file also covers QualifiedFunctionName
 * and PrintConsoleError.
 */
#include "kavservicedll/core/Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/time.h"
#include "support/temp_machine.h"

// Outside the unnamed namespace, so that its name is the one a product class would log.
namespace probe {
struct Widget {
    static int Report(Logger& logger) {
        // Records the line number of the KLOG_TO call, which the logged line must name.
        const int line = __LINE__ + 1;
        // The macro takes the file, line and qualified function name from the call site, so this
        // logs as probe::Widget::Report.
        KLOG_TO(logger, LogLevel::Warn, "%ws=%d", u"count", 5);
        return line;
    }
};
}  // namespace probe

namespace {

namespace stdfs = std::filesystem;

constexpr char16_t kExe[] = u"C:\\Program Files\\Kestrova\\QOR\\QORService.exe";
constexpr char16_t kDebugDll[] = u"C:\\Program Files\\Kestrova\\QOR\\debug.dll";
constexpr char16_t kEnableLogging[] = u"C:\\Program Files\\Kestrova\\QOR\\enable.logging";
constexpr char16_t kClientLog[] = u"C:\\qorclient.log";
constexpr char16_t kClientAppendLog[] = u"C:\\qorclient_append.log";
constexpr char16_t kKavLog[] =
    u"C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\Kestrova\\QOR\\kav.log";
// Every file that could become the log; after each selection case, each one is checked.
constexpr const char16_t* kLogFiles[] = {kKavLog, kClientLog, kClientAppendLog};

// Files that exist before the start hold this text, so an emptied file can be told apart from an
// appended one.
constexpr char kOldContent[] = "line of an earlier run\n";

stdfs::path Host(std::u16string_view windowsPath) {
    // Maps a Windows path to its host path by dereferencing the optional that plat::paths::ToHost
    // returns.
    return *plat::paths::ToHost(windowsPath);
}

void WriteFile(std::u16string_view windowsPath, const std::string& content) {
    const stdfs::path path = Host(windowsPath);
    // Parent folders are created first, so a switch file can be placed in a folder that does not
    // exist yet.
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::optional<std::string> ReadFile(std::u16string_view windowsPath) {
    std::ifstream in(Host(windowsPath), std::ios::binary);
    // nullopt means the file could not be opened, which the tests take to mean the logger never
    // created it.
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every line is stamped 7 March 2024, 04:05:09.042 UTC.
class FixedClock {
public:
    FixedClock() {
        std::tm when{};
        when.tm_year = 2024 - 1900;
        // tm months count from zero, so 2 is March.
        when.tm_mon = 2;
        when.tm_mday = 7;
        when.tm_hour = 4;
        when.tm_min = 5;
        when.tm_sec = 9;
        // timegm reads the fields as UTC. The extra 42000 microseconds are the 42 milliseconds
        // that appear as ".042" in each stamp.
        const std::int64_t micros = static_cast<std::int64_t>(timegm(&when)) * 1000000 + 42000;
        plat::time::SetClockForTesting([micros] { return micros; });
    }
    // Passing nullptr restores the real clock when the test ends. Copying is deleted so that only
    // one object resets it.
    ~FixedClock() { plat::time::SetClockForTesting(nullptr); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
};

std::string Prefix(std::string_view levelText) {
    char stamp[64];
    // The stamp is month-day and time to the millisecond, then the thread id padded to four
    // digits. It only matches lines logged on the calling thread.
    std::snprintf(stamp, sizeof stamp, "03-07 04:05:09.042 %04u ",
                  plat::process::CurrentThreadId());
    // Level texts are passed already padded to six characters, such as "INFO  ", and a space then
    // separates them from the message.
    return stamp + std::string(levelText) + " ";
}

// Only the part after the last backslash, "Probe.cpp", appears in the line.
const LogSite kProbeSite{".\\kavservicedll\\Probe.cpp", 77, LogLevel::Info, "Probe::Run"};

std::string ProbeLine(std::string_view message) {
    return Prefix("INFO  ") + std::string(message) + " [Probe::Run Probe.cpp:77]\n";
}

TEST(LoggerSelectionTest, SwitchAndFixedFilesChooseTheLogFileAndItsOpenMode) {
    struct Case {
        const char* name;
        std::u16string executable;
        std::vector<const char16_t*> present;  // created with kOldContent before the start
        const char16_t* logFile;               // null: logging stays off
        bool appends;
    };
    const Case cases[] = {
        {"no switch and no fixed file", kExe, {}, nullptr, false},
        {"debug.dll next to the executable", kExe, {kDebugDll}, kKavLog, false},
        {"enable.logging empties kav.log", kExe, {kEnableLogging, kKavLog}, kKavLog, false},
        {"switch files in another folder", kExe, {u"C:\\debug.dll"}, nullptr, false},
        {"qorclient.log alone is emptied", kExe, {kClientLog}, kClientLog, false},
        {"append file alone is appended", kExe, {kClientAppendLog}, kClientAppendLog, true},
        {"append file wins", kExe, {kClientLog, kClientAppendLog}, kClientAppendLog, true},
        {"a fixed file wins over kav.log", kExe, {kDebugDll, kClientLog}, kClientLog, false},
        {"an executable path without backslash", u"QORService.exe", {kClientLog}, nullptr, false},
        {"no executable path", u"", {kClientAppendLog}, nullptr, false},
    };
    // One fixed clock serves every case, while each case gets a fresh TempMachine, so no file is
    // left over from one case to the next.
    FixedClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempMachine machine;
        for (const char16_t* file : c.present) WriteFile(file, kOldContent);

        const std::unique_ptr<Logger> logger = Logger::Create(c.executable);
        // Logging is on exactly when the case expects a log file.
        EXPECT_EQ(logger->enabled(), c.logFile != nullptr);
        logger->Log(kProbeSite, "started %d", 1);

        // A file the case never created must still be absent, an existing file that was not chosen
        // must keep its old text, and the chosen file holds the new line alone or after the old
        // text. For example, in "append file wins" qorclient.log keeps kOldContent, and the append
        // file holds kOldContent followed by the probe line.
        for (const char16_t* file : kLogFiles) {
            const bool wasPresent = std::find_if(c.present.begin(), c.present.end(), [&](auto p) {
                                        return std::u16string_view(p) == file;
                                    }) != c.present.end();
            std::optional<std::string> expected;
            if (wasPresent) expected = kOldContent;
            if (c.logFile && std::u16string_view(c.logFile) == file)
                expected = (c.appends ? std::string(kOldContent) : "") + ProbeLine("started 1");
            EXPECT_EQ(ReadFile(file), expected) << "in " << Host(file);
        }
    }
}

TEST(LoggerSelectionTest, AnUnopenableLogFileIsReportedAndLeavesLoggingOff) {
    TempMachine machine;
    WriteFile(kDebugDll, "");
    // A folder at kav.log's path makes opening the file fail with EISDIR.
    stdfs::create_directories(Host(kKavLog));  // a folder where the file should be

    // Only Create runs while stderr is captured, so the captured text is just the open error.
    testing::internal::CaptureStderr();
    const std::unique_ptr<Logger> logger = Logger::Create(kExe);
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(logger->enabled());
    EXPECT_EQ(errors, "error opening log file, error is: " + std::to_string(EISDIR) + ", " +
                          std::strerror(EISDIR) + "\n");
}

TEST(LoggerLineTest, EachLineCarriesTimeThreadLevelMessageAndSiteAndIsFlushed) {
    struct Case {
        LogSite site;
        const char* message;
        std::string expected;
    };
    const Case cases[] = {
        {{".\\KAVService", 12, LogLevel::None, "CKAVService::KavStartService"},
         "start",
         Prefix("NONE  ") + "start [CKAVService::KavStartService KAVService:12]\n"},
        {{".\\src\\kavservicedll\\Enumerator.cpp", 3, LogLevel::Debug, "Enumerator::Scan"},
         "scan",
         Prefix("DEBUG ") + "scan [Enumerator::Scan Enumerator.cpp:3]\n"},
        {{".\\CEvtMan.cpp", 450, LogLevel::Info, "CEvtMan::SendMessageW"},
         "posted",
         Prefix("INFO  ") + "posted [CEvtMan::SendMessageW CEvtMan.cpp:450]\n"},
        {{"NoBackslash.cpp", 9, LogLevel::Warn, "A::B"},
         "whole path",
         Prefix("WARN  ") + "whole path [A::B NoBackslash.cpp:9]\n"},
        {{".\\folder\\", 5, LogLevel::Error, "A::B"},
         "empty base name",
         Prefix("ERROR ") + "empty base name [A::B :5]\n"},
        {{".\\A.cpp", 1, LogLevel::Info, "A::B"},
         "kept newline\n",
         Prefix("INFO  ") + "kept newline\n [A::B A.cpp:1]\n"},
    };
    FixedClock clock;
    TempMachine machine;
    // An empty enable.logging beside the executable selects kav.log, as in the selection test.
    WriteFile(kEnableLogging, "");
    const std::unique_ptr<Logger> logger = Logger::Create(kExe);
    ASSERT_TRUE(logger->enabled());

    std::string written;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The message goes through "%s" so that its text is never read as a format.
        logger->Log(c.site, "%s", c.message);
        written += c.expected;
        // Read while the stream is open: the line must already be on disk.
        EXPECT_EQ(ReadFile(kKavLog), written);
    }
}

TEST(LoggerLineTest, LinesOfConcurrentThreadsStayWhole) {
    TempMachine machine;
    WriteFile(kClientLog, "");
    const std::unique_ptr<Logger> logger = Logger::Create(kExe);
    ASSERT_TRUE(logger->enabled());

    // Eight threads of 200 lines each, with no fixed clock, so lines are found by their "thread "
    // text and not by their stamp.
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) logger->Log(kProbeSite, "thread %d line %03d", t, i);
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::istringstream lines(*ReadFile(kClientLog));
    std::vector<int> nextLine(kThreads, 0);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        int thread = -1;
        int index = -1;
        const size_t message = line.find("thread ");
        ASSERT_NE(message, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + message, "thread %d line %d", &thread, &index), 2);
        ASSERT_TRUE(line.ends_with(" [Probe::Run Probe.cpp:77]")) << line;
        // Each thread's indexes must appear as 0, 1, 2, and so on, with none lost or split. at
        // throws if a broken line yields a thread number out of range.
        ASSERT_EQ(index, nextLine.at(thread)++) << line;
    }
    // 8 × 200 = 1600 lines, all whole.
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(LoggerLineTest, TheLogMacroNamesFileLineAndQualifiedFunction) {
    FixedClock clock;
    TempMachine machine;
    WriteFile(kDebugDll, "");
    const std::unique_ptr<Logger> logger = Logger::Create(kExe);
    const int first = probe::Widget::Report(*logger);
    // Both calls share one site and the fixed clock, so the file must hold the same line twice.
    probe::Widget::Report(*logger);
    const std::string line = Prefix("WARN  ") + "count=5 [probe::Widget::Report logger_test.cpp:" +
                             std::to_string(first) + "]\n";
    EXPECT_EQ(ReadFile(kKavLog), line + line);
}

TEST(LoggerLineTest, TheProcessLoggerOfAnExecutableWithoutSwitchFilesWritesNothing) {
    TempMachine machine;
    // The macros without a logger argument go to Logger::Instance(). With no switch file on this
    // machine, it must write nothing and create none of the log files.
    KLOG_DEBUG("debug %d", 1);
    KLOG_INFO("info");
    KLOG_WARN("warn %ws", u"w");
    KLOG_ERROR("error %s", "e");
    KLOG(LogLevel::None, "none");
    EXPECT_FALSE(Logger::Instance().enabled());
    for (const char16_t* file : kLogFiles) EXPECT_FALSE(ReadFile(file)) << Host(file);
}

TEST(QualifiedFunctionNameTest, KeepsNamespacesAndClassAndDropsTheRest) {
    // The function strips return types, parameters, qualifiers, lambda and anonymous-class
    // suffixes and "[with ...]" clauses. It keeps namespaces, class template arguments and
    // operator names, including "operator()" and "operator bool".
    const struct {
        const char* pretty;
        const char* expected;
    } cases[] = {
        {"void CKAVService::KavStartService()", "CKAVService::KavStartService"},
        {"ns::Foo::Foo()", "ns::Foo::Foo"},
        {"ns::Foo::~Foo()", "ns::Foo::~Foo"},
        {"static bool ns::Foo::S()", "ns::Foo::S"},
        {"virtual std::map<int, int> ns::Foo::M(const std::string&) const", "ns::Foo::M"},
        {"const char* usb_light::UsbEnumerator::Name(int) const", "usb_light::UsbEnumerator::Name"},
        {"std::vector<std::pair<int, int> > A::B(std::function<void(int)>)", "A::B"},
        {"ns::Foo::M(const std::string&) const::<lambda(int)>", "ns::Foo::M"},
        {"auto ns::Foo::M(const std::string &)::(anonymous class)::operator()(int) const",
         "ns::Foo::M"},
        {"bool ns::Foo::operator()(int)", "ns::Foo::operator()"},
        {"bool ns::Foo::operator<(const ns::Foo&) const", "ns::Foo::operator<"},
        {"bool ns::Foo::operator<<(int)", "ns::Foo::operator<<"},
        {"ns::Foo::operator bool() const", "ns::Foo::operator bool"},
        {"T ns::Foo::Tm(T) [with T = int]", "ns::Foo::Tm"},
        {"void Holder<std::map<int, int> >::Run()", "Holder<std::map<int, int> >::Run"},
        {"void {anonymous}::Helper()", "{anonymous}::Helper"},
        {"void (anonymous namespace)::Helper()", "(anonymous namespace)::Helper"},
        {"int main()", "main"},
        {"void operator_like::Run()", "operator_like::Run"},
    };
    for (const auto& c : cases) EXPECT_EQ(QualifiedFunctionName(c.pretty), c.expected) << c.pretty;
}

TEST(ConsoleErrorPrintTest, PrintsTheSystemMessageOrTheUntranslatedCode) {
    const struct {
        const char16_t* text;
        plat::WinError code;
        const char* expected;
    } cases[] = {
        {u"StartService failed:", 5, "StartService failed: Access is denied.\r\n\n"},
        {u"Open:", 2, "Open: The system cannot find the file specified.\r\n\n"},
        {u"Start:", 1056, "Start: An instance of the service is already running.\r\n\n"},
        {u"Stop:", 1062, "Stop: The service has not been started.\r\n\n"},
        {u"ok", 0, "ok The operation completed successfully.\r\n\n"},
        // Longer than the 80-character message buffer.
        {u"Start:", 1058, "Start: \nError could not be translated. (Code: 1058)\n"},
        {u"Odd:", 0xDEADu, "Odd: \nError could not be translated. (Code: 57005)\n"},
        {u"\u00c4rger:", 5, "\xc3\x84rger: Access is denied.\r\n\n"},
    };
    for (const auto& c : cases) {
        // A temporary file captures what is printed. It is rewound before reading, and the
        // 256-byte buffer is cut down to the bytes actually read.
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        PrintConsoleError(c.text, c.code, out);
        std::rewind(out);
        std::string printed(256, '\0');
        printed.resize(std::fread(printed.data(), 1, printed.size(), out));
        std::fclose(out);
        EXPECT_EQ(printed, c.expected) << "code " << c.code;
    }
}

}  // namespace
