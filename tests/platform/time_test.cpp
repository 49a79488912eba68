/*
 * Tests the plat::time layer, which offers Windows-style time types over POSIX. It covers
 * conversions between 64-bit counts of 100-ns ticks (FILETIME), calendar fields (SYSTEMTIME) and
 * Unix seconds, and it reads the wall, local and monotonic clocks. Two tables, one of calendar
 * dates and one of invalid fields, drive parameterized suites. The clock tests swap in a fixed
 * microsecond source through SetClockForTesting, and ClockTest's TearDown always passes nullptr,
 * so no frozen clock reaches later tests. LocalTimeTest builds on that fixture: it saves TZ before
 * each test and restores it afterwards, calling tzset after every change so the C library rereads
 * the zone.
 */
#include "platform/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// gtest finds these through the type's namespace.
namespace plat::time {

// Compares every field, day of week included, so each EXPECT_EQ on a SYSTEMTIME also checks the
// weekday that the conversion computed.
bool operator==(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek &&
           a.wDay == b.wDay && a.wHour == b.wHour && a.wMinute == b.wMinute &&
           a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

// Makes gtest print a mismatching SYSTEMTIME as fields instead of raw bytes, for example
// "2024-2-29 (dow 4) 23:59:59.999".
void PrintTo(const SYSTEMTIME& st, std::ostream* os) {
    *os << st.wYear << "-" << st.wMonth << "-" << st.wDay << " (dow " << st.wDayOfWeek << ") "
        << st.wHour << ":" << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds;
}

}  // namespace plat::time

namespace {

using plat::time::FILETIME;
using plat::time::SYSTEMTIME;

// This is 11'644'473'600 seconds from 1601-01-01 to 1970-01-01, times 10'000'000 ticks per second;
// the FileTimeFromUnix case that turns -11'644'473'600 seconds into tick 0 pins this value.
constexpr std::uint64_t kUnixEpochTicks = 116'444'736'000'000'000;

// {year, month, dayOfWeek, day, hour, minute, second, milliseconds}
struct CalendarCase {
    // Becomes the suffix of the generated test name, so it must contain only letters, digits and
    // underscores.
    const char* name;
    // Counts 100-ns ticks since 1601-01-01. Every value in the table is a multiple of 10'000, a
    // whole millisecond, so the reverse conversion can reproduce it exactly.
    std::uint64_t ticks;
    SYSTEMTIME time;
};

// Covers both ends of the range, the Unix epoch and the leap-year rules. For example, the two 1900
// rows are 432'000'000'000 ticks (12 hours) apart, from noon on 28 February to midnight on 1
// March, which only holds if 1900 has no 29 February.
const CalendarCase kCalendar[] = {
    {"epoch1601", 0, {1601, 1, 1, 1, 0, 0, 0, 0}},
    {"end_of_1601", 315'359'990'000'000, {1601, 12, 1, 31, 23, 59, 59, 0}},
    {"unix_epoch", kUnixEpochTicks, {1970, 1, 4, 1, 0, 0, 0, 0}},
    {"day_before_1900_march", 94'405'392'000'000'000, {1900, 2, 3, 28, 12, 0, 0, 0}},
    {"1900_is_not_leap", 94'405'824'000'000'000, {1900, 3, 4, 1, 0, 0, 0, 0}},
    {"leap_day_2000", 125'963'012'967'890'000, {2000, 2, 2, 29, 12, 34, 56, 789}},
    {"leap_day_2024_last_ms", 133'537'247'999'990'000, {2024, 2, 4, 29, 23, 59, 59, 999}},
    {"after_32bit_time_t", 137'919'572'480'000'000, {2038, 1, 2, 19, 3, 14, 8, 0}},
    {"year_9999", 2'650'467'743'990'000'000, {9999, 12, 5, 31, 23, 59, 59, 0}},
    {"last_representable_ms", 9'223'372'036'854'770'000, {30828, 9, 4, 14, 2, 48, 5, 477}},
};

class CalendarTest : public testing::TestWithParam<CalendarCase> {};

// Checks both directions against the same row: ticks to fields must give c.time, and c.time back
// to ticks must give c.ticks.
TEST_P(CalendarTest, FileTimeAndSystemTimeConvertBothWays) {
    const CalendarCase& c = GetParam();
    SYSTEMTIME st;
    // ASSERT ends the case when the conversion fails, so the uninitialized st is never compared.
    ASSERT_TRUE(plat::time::FileTimeToSystemTime(plat::time::FromUint64(c.ticks), st));
    EXPECT_EQ(st, c.time);

    FILETIME ft;
    ASSERT_TRUE(plat::time::SystemTimeToFileTime(c.time, ft));
    EXPECT_EQ(plat::time::ToUint64(ft), c.ticks);
}

// The lambda turns each row's name into the test's suffix, for example
// Dates/CalendarTest.FileTimeAndSystemTimeConvertBothWays/unix_epoch.
INSTANTIATE_TEST_SUITE_P(Dates, CalendarTest, testing::ValuesIn(kCalendar),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(FileTimeTest, SplitsIntoLowAndHighHalves) {
    // Uses a value whose two halves differ, so a swapped low and high half would show.
    const FILETIME ft = plat::time::FromUint64(0x0123'4567'89AB'CDEF);
    EXPECT_EQ(ft.dwLowDateTime, 0x89AB'CDEFu);
    EXPECT_EQ(ft.dwHighDateTime, 0x0123'4567u);
    EXPECT_EQ(plat::time::ToUint64(ft), 0x0123'4567'89AB'CDEFu);
}

// 9'999 ticks is 0.9999 ms past the epoch and still reads as millisecond 0. 0x7FFF'FFFF'FFFF'FFFF
// is 9'223'372'036'854'775'807 ticks; dropping the last 5'807 gives millisecond 477, the same
// fields as the last_representable_ms row.
TEST(FileTimeTest, TicksBelowAMillisecondAreCutNotRounded) {
    SYSTEMTIME st;
    ASSERT_TRUE(
        plat::time::FileTimeToSystemTime(plat::time::FromUint64(kUnixEpochTicks + 9'999), st));
    EXPECT_EQ(st, (SYSTEMTIME{1970, 1, 4, 1, 0, 0, 0, 0}));
    ASSERT_TRUE(
        plat::time::FileTimeToSystemTime(plat::time::FromUint64(0x7FFF'FFFF'FFFF'FFFF), st));
    EXPECT_EQ(st, (SYSTEMTIME{30828, 9, 4, 14, 2, 48, 5, 477}));
}

TEST(FileTimeTest, ValuesWithTheTopBitSetAreRejected) {
    SYSTEMTIME st;
    // Clears the error first, so the check below proves that this call set ERROR_INVALID_PARAMETER
    // and that it was not left over from earlier.
    plat::SetLastError(plat::ERROR_SUCCESS);
    EXPECT_FALSE(
        plat::time::FileTimeToSystemTime(plat::time::FromUint64(0x8000'0000'0000'0000), st));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
}

struct InvalidCase {
    const char* name;
    SYSTEMTIME time;
};

// Each row breaks exactly one rule. dayOfWeek is 0 everywhere because input ignores it.
// beyond_last_filetime would need 9'223'372'036'854'780'000 ticks, which is above the signed
// 64-bit maximum the previous test reaches.
const InvalidCase kInvalid[] = {
    {"year_1600", {1600, 12, 0, 31, 23, 59, 59, 999}},
    {"beyond_last_filetime", {30828, 9, 0, 14, 2, 48, 5, 478}},
    {"month_0", {2024, 0, 0, 1, 0, 0, 0, 0}},
    {"month_13", {2024, 13, 0, 1, 0, 0, 0, 0}},
    {"day_0", {2024, 1, 0, 0, 0, 0, 0, 0}},
    {"february_29_1900", {1900, 2, 0, 29, 0, 0, 0, 0}},
    {"february_29_2023", {2023, 2, 0, 29, 0, 0, 0, 0}},
    {"february_30_2000", {2000, 2, 0, 30, 0, 0, 0, 0}},
    {"april_31", {2024, 4, 0, 31, 0, 0, 0, 0}},
    {"hour_24", {2024, 1, 0, 1, 24, 0, 0, 0}},
    {"minute_60", {2024, 1, 0, 1, 0, 60, 0, 0}},
    {"second_60", {2024, 1, 0, 1, 0, 0, 60, 0}},
    {"millisecond_1000", {2024, 1, 0, 1, 0, 0, 0, 1000}},
};

class InvalidSystemTimeTest : public testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidSystemTimeTest, IsRejectedWithoutTouchingTheResult) {
    // Presets a sentinel of 42 ticks; a rejected call must leave it unchanged.
    FILETIME ft = plat::time::FromUint64(42);
    plat::SetLastError(plat::ERROR_SUCCESS);
    EXPECT_FALSE(plat::time::SystemTimeToFileTime(GetParam().time, ft));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(plat::time::ToUint64(ft), 42u);
}

INSTANTIATE_TEST_SUITE_P(Fields, InvalidSystemTimeTest, testing::ValuesIn(kInvalid),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(SystemTimeTest, DayOfWeekIsIgnoredOnInput) {
    // 2000-02-29 was a Tuesday; the caller's Saturday does not matter.
    FILETIME ft;
    // The expected tick count is the leap_day_2000 row of kCalendar, whose fields differ from this
    // input only in dayOfWeek.
    ASSERT_TRUE(plat::time::SystemTimeToFileTime({2000, 2, 6, 29, 12, 34, 56, 789}, ft));
    EXPECT_EQ(plat::time::ToUint64(ft), 125'963'012'967'890'000u);
}

TEST(FileTimeFromUnixTest, CountsHundredsOfNanosecondsFrom1601) {
    struct Case {
        std::int64_t seconds;
        std::int64_t nanoseconds;
        std::uint64_t ticks;
    };
    // Worked cases: 1 s is 10'000'000 ticks, and 999'999'999 ns adds 9'999'999 ticks because the
    // last 99 ns are cut. The pair -1 s plus 500'000'000 ns is -0.5 s, so it lands 5'000'000 ticks
    // before the epoch.
    const Case cases[] = {
        {0, 0, kUnixEpochTicks},
        {1, 999'999'999, kUnixEpochTicks + 19'999'999},
        {951'827'696, 789'000'000, 125'963'012'967'890'000},
        {-1, 500'000'000, kUnixEpochTicks - 5'000'000},
        {-11'644'473'600, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::time::ToUint64(plat::time::FileTimeFromUnix(c.seconds, c.nanoseconds)),
                  c.ticks)
            << c.seconds << " s " << c.nanoseconds << " ns";
    }
}

// Leaves the process with the system clock whatever the test did.
class ClockTest : public testing::Test {
protected:
    // Runs after every ClockTest, including failed ones, because gtest calls TearDown after
    // assertion failures too.
    void TearDown() override { plat::time::SetClockForTesting(nullptr); }

    // The lambda captures micros by value, so the injected clock returns microseconds since the
    // Unix epoch, the unit that NullRestoresTheSystemClock compares against system_clock.
    static void Freeze(std::int64_t micros) {
        plat::time::SetClockForTesting([micros] { return micros; });
    }
};

// 2024-02-29 23:59:59.999500 UTC.
constexpr std::int64_t kLeapNightMicros = 1'709'251'199'999'500;

TEST_F(ClockTest, EveryWallClockFunctionReadsTheInjectedClock) {
    // kLeapNightMicros times 10 is 17'092'511'999'995'000 ticks; adding kUnixEpochTicks gives the
    // 133'537'247'999'995'000 expected below. The calendar form cuts the last 500 µs, leaving
    // millisecond 999, and UnixNow cuts to whole seconds.
    Freeze(kLeapNightMicros);
    SYSTEMTIME st;
    plat::time::GetSystemTime(st);
    EXPECT_EQ(st, (SYSTEMTIME{2024, 2, 4, 29, 23, 59, 59, 999}));
    FILETIME ft;
    plat::time::GetSystemTimeAsFileTime(ft);
    EXPECT_EQ(plat::time::ToUint64(ft), 133'537'247'999'995'000u);
    EXPECT_EQ(plat::time::UnixNow(), 1'709'251'199);
    EXPECT_EQ(plat::time::NowMicros(), kLeapNightMicros);
}

TEST_F(ClockTest, BeforeTheUnixEpochSecondsRoundDown) {
    // -1 µs floors to second -1 instead of truncating to 0, and the calendar reads it as Wednesday
    // (dow 3) 1969-12-31 23:59:59.999.
    Freeze(-1);
    EXPECT_EQ(plat::time::UnixNow(), -1);
    SYSTEMTIME st;
    plat::time::GetSystemTime(st);
    EXPECT_EQ(st, (SYSTEMTIME{1969, 12, 3, 31, 23, 59, 59, 999}));
}

TEST_F(ClockTest, NullRestoresTheSystemClock) {
    Freeze(0);
    plat::time::SetClockForTesting(nullptr);
    // Reading system_clock before and after NowMicros brackets the restored clock's value without
    // needing a known time.
    const auto before = std::chrono::system_clock::now();
    const std::int64_t now = plat::time::NowMicros();
    const auto after = std::chrono::system_clock::now();
    const auto micros = [](auto t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(now, micros(before));
    EXPECT_LE(now, micros(after));
}

TEST_F(ClockTest, ReplacingTheClockWhileOtherThreadsReadItIsSafe) {
    // Each clock owns state that dies with it; a reader still running a replaced clock would
    // read freed memory (visible under the sanitizers) or a value no clock gives.
    const auto clockOf = [](std::int64_t value) {
        // Each clock keeps its value in heap memory that it owns, so a reader that uses a replaced
        // clock after it is freed touches dead memory.
        auto owned = std::make_shared<std::string>(std::to_string(value));
        return [owned] { return std::stoll(*owned); };
    };
    plat::time::SetClockForTesting(clockOf(1));
    std::atomic<bool> stop{false};
    std::atomic<bool> wrongValue{false};
    std::vector<std::thread> readers;
    // Three readers call NowMicros in a tight loop while the main thread swaps the clock 20'000
    // times, alternating between the values 1 and 2.
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::int64_t value = plat::time::NowMicros();
                if (value != 1 && value != 2) wrongValue = true;
            }
        });
    }
    for (int i = 0; i < 20'000; ++i) plat::time::SetClockForTesting(clockOf(1 + i % 2));
    // Stops the readers only after all swaps, and joins them before wrongValue is read.
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_FALSE(wrongValue);
}

// Sets TZ for one test and puts the previous zone back.
class LocalTimeTest : public ClockTest {
protected:
    void SetUp() override {
        // Copies the value into a std::string, because the pointer getenv returns may be
        // invalidated by the later setenv calls.
        if (const char* tz = getenv("TZ")) previous_ = tz;
    }
    // Restores the saved zone, or unsets TZ if none was set, calls tzset so the restore takes
    // effect, and then lets ClockTest put the system clock back.
    void TearDown() override {
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        ClockTest::TearDown();
    }
    static void UseZone(const char* tz) {
        setenv("TZ", tz, 1);
        // Without tzset, local-time conversions could keep using the zone read before.
        tzset();
    }

private:
    // Stays empty when TZ was unset at the start, so TearDown unsets TZ instead of setting it to
    // an empty string.
    std::optional<std::string> previous_;
};

TEST_F(LocalTimeTest, FollowsTheHostZoneAcrossMidnightAndDaylightSaving) {
    struct Case {
        const char* zone;
        std::int64_t micros;
        SYSTEMTIME expected;
    };
    // In POSIX TZ strings a positive offset lies west of UTC, so "WLT-3" is UTC+3: 23:59:59.999
    // UTC becomes 02:59:59.999 on Friday 1 March (dow 5). The CET rule starts summer time on the
    // last Sunday of March and ends it on the last Sunday of October at 03:00.
    const Case cases[] = {
        // Three hours east: the leap night is already Friday 1 March.
        {"WLT-3", kLeapNightMicros, {2024, 3, 5, 1, 2, 59, 59, 999}},
        // Five hours west: still Thursday evening.
        {"WLT+5", kLeapNightMicros, {2024, 2, 4, 29, 18, 59, 59, 999}},
        // Central Europe in July is on summer time, two hours east (2024-07-01 12:00 UTC).
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1'719'835'200'250'000, {2024, 7, 1, 1, 14, 0, 0, 250}},
        // ...and in January on one hour (2024-01-15 12:00 UTC).
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1'705'320'000'000'000, {2024, 1, 1, 15, 13, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        UseZone(c.zone);
        Freeze(c.micros);
        SYSTEMTIME st;
        plat::time::GetLocalTime(st);
        EXPECT_EQ(st, c.expected) << c.zone << " at " << c.micros;
    }
}

TEST_F(ClockTest, TickCountIsMonotonicMillisecondsWhateverTheWallClockSays) {
    // Freezes the wall clock at the epoch to show that the tick counts do not follow it.
    Freeze(0);
    const auto monotonicMs = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Converts the monotonic clock to whole milliseconds, cutting the nanosecond remainder, in
        // the same unit as GetTickCount64.
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    };
    const std::uint64_t before = monotonicMs();
    const std::uint64_t ticks64 = plat::time::GetTickCount64();
    const plat::DWORD ticks32 = plat::time::GetTickCount();
    const std::uint64_t after = monotonicMs();
    EXPECT_GE(ticks64, before);
    EXPECT_LE(ticks64, after);
    // The 32-bit count is the low half of the same count (it wraps after 49.7 days).
    EXPECT_GE(ticks32, static_cast<plat::DWORD>(before));
    EXPECT_LE(ticks32, static_cast<plat::DWORD>(after));
}

}  // namespace
