/*
 * Builds Windows-style time from two sources: a wall clock in microseconds since 1970 (replaceable
 * through SetClockForTesting) and CLOCK_MONOTONIC for tick counts. Wall time becomes FILETIME
 * ticks by adding the 1601-to-1970 offset, and FILETIME converts to and from SYSTEMTIME through
 * the era-based calendar routines. The replaceable clock is a shared pointer guarded by a mutex;
 * readers copy it under the lock and call it outside, so a clock is never destroyed while it runs.
 */
#include "platform/time.h"

#include <time.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace plat::time {

namespace {

constexpr std::int64_t kTicksPerMillisecond = 10'000;
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Days and 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDays = 134'774;
constexpr std::int64_t kEpochTicks = kEpochDays * kSecondsPerDay * kTicksPerSecond;
// FILETIME values with the top bit set are rejected, as Windows does; the last valid one falls
// in 30828, so every representable year fits SYSTEMTIME.
constexpr std::uint64_t kMaxFileTime = 0x7FFF'FFFF'FFFF'FFFF;
constexpr int kFirstYear = 1601;
constexpr int kLastYear = 30828;

std::mutex g_clockLock;
// Null means the system clock is used.
std::shared_ptr<const Clock> g_clock;

// Rounds toward negative infinity: FloorDiv(-1, 1000000) is -1, where plain division would give 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t SystemMicros() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1'000;
}

// Proleptic Gregorian calendar by era arithmetic: days since 1970-01-01 to and from a date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March so that the leap day ends the year. Tracing 1970-01-01: y becomes
    // 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = FloorDiv(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

// The inverse of DaysFromCivil: day 0 gives 1970, 1, 1; a negative z reaches years before 1970
// through FloorDiv.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719'468;
    const std::int64_t era = FloorDiv(z, 146'097);
    const auto doe = static_cast<unsigned>(z - era * 146'097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeapYear(unsigned y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// m must be 1 to 12; SystemTimeToFileTime checks the month before calling.
unsigned DaysInMonth(unsigned y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// A clock set before 1601 has no FILETIME; it reads as the first instant of 1601.
std::uint64_t TicksFromMicros(std::int64_t micros) {
    // The conversion multiplies microseconds by 10 to get 100 ns ticks and adds the 1601 offset.
    const std::int64_t ticks = micros * 10 + kEpochTicks;
    return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

}  // namespace

std::uint64_t ToUint64(const FILETIME& ft) {
    return static_cast<std::uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

FILETIME FromUint64(std::uint64_t value) {
    return FILETIME{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

void SetClockForTesting(Clock clock) {
    std::shared_ptr<const Clock> replacement;
    if (clock) replacement = std::make_shared<const Clock>(std::move(clock));
    // The previous clock is released after the lock, and only once no caller still runs it.
    std::lock_guard guard(g_clockLock);
    g_clock.swap(replacement);
}

std::int64_t NowMicros() {
    std::shared_ptr<const Clock> clock;
    {
        std::lock_guard guard(g_clockLock);
        clock = g_clock;
    }
    // The copy taken under the lock keeps the clock alive even if a test replaces it during the
    // call.
    return clock ? (*clock)() : SystemMicros();
}

void GetSystemTime(SYSTEMTIME& st) {
    FileTimeToSystemTime(FromUint64(TicksFromMicros(NowMicros())), st);
}

void GetLocalTime(SYSTEMTIME& st) {
    const std::int64_t micros = NowMicros();
    const time_t seconds = static_cast<time_t>(FloorDiv(micros, 1'000'000));
    tm local;
    // If the host cannot convert the time, the result falls back to UTC.
    if (!localtime_r(&seconds, &local)) {
        GetSystemTime(st);
        return;
    }
    st.wYear = static_cast<std::uint16_t>(local.tm_year + 1900);
    st.wMonth = static_cast<std::uint16_t>(local.tm_mon + 1);
    // tm_wday counts from Sunday as 0, as wDayOfWeek does.
    st.wDayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    st.wDay = static_cast<std::uint16_t>(local.tm_mday);
    st.wHour = static_cast<std::uint16_t>(local.tm_hour);
    st.wMinute = static_cast<std::uint16_t>(local.tm_min);
    // A leap second (zones of the "right/" family) has no SYSTEMTIME; it stays on :59.
    st.wSecond = static_cast<std::uint16_t>(std::min(local.tm_sec, 59));
    st.wMilliseconds = static_cast<std::uint16_t>((micros - seconds * 1'000'000LL) / 1'000);
}

void GetSystemTimeAsFileTime(FILETIME& ft) {
    ft = FromUint64(TicksFromMicros(NowMicros()));
}

bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st) {
    const std::uint64_t value = ToUint64(ft);
    if (value > kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The value is at most kMaxFileTime here, so it is non-negative and plain division truncates
    // correctly.
    const auto ticks = static_cast<std::int64_t>(value);
    const std::int64_t totalMs = ticks / kTicksPerMillisecond;
    const std::int64_t totalSeconds = totalMs / 1000;
    const std::int64_t days = totalSeconds / kSecondsPerDay;
    const std::int64_t secondOfDay = totalSeconds % kSecondsPerDay;
    std::int64_t year;
    unsigned month, day;
    // Days count from 1601, and the calendar routines count from 1970.
    CivilFromDays(days - kEpochDays, year, month, day);
    st.wYear = static_cast<std::uint16_t>(year);
    st.wMonth = static_cast<std::uint16_t>(month);
    // 1601-01-01 was a Monday; 0 is Sunday.
    st.wDayOfWeek = static_cast<std::uint16_t>((days + 1) % 7);
    st.wDay = static_cast<std::uint16_t>(day);
    st.wHour = static_cast<std::uint16_t>(secondOfDay / 3600);
    st.wMinute = static_cast<std::uint16_t>(secondOfDay / 60 % 60);
    st.wSecond = static_cast<std::uint16_t>(secondOfDay % 60);
    st.wMilliseconds = static_cast<std::uint16_t>(totalMs % 1000);
    return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft) {
    // wDayOfWeek is ignored, as Windows ignores it.
    const bool valid = st.wYear >= kFirstYear && st.wYear <= kLastYear && st.wMonth >= 1 &&
                       st.wMonth <= 12 && st.wDay >= 1 &&
                       st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 &&
                       st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // DaysFromCivil counts from 1970; adding kEpochDays makes the count start in 1601.
    const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kEpochDays;
    const std::int64_t seconds =
        days * kSecondsPerDay + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
    const auto ticks = static_cast<std::uint64_t>(seconds) * kTicksPerSecond +
                       static_cast<std::uint64_t>(st.wMilliseconds) * kTicksPerMillisecond;
    // Dates late in 30828 pass the field checks but still exceed the largest FILETIME.
    if (ticks > kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ft = FromUint64(ticks);
    return true;
}

FILETIME FileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
    // Sub-100 ns parts are truncated, and instants before 1601 clamp to 0.
    const std::int64_t ticks = seconds * kTicksPerSecond + nanoseconds / 100 + kEpochTicks;
    return FromUint64(ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks));
}

std::uint64_t GetTickCount64() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

DWORD GetTickCount() {
    // Keeps the low 32 bits, so the count wraps about every 49.7 days.
    return static_cast<DWORD>(GetTickCount64());
}

std::int64_t UnixNow() {
    // Floor division rounds times just before 1970 down to -1 rather than 0.
    return FloorDiv(NowMicros(), 1'000'000);
}

}  // namespace plat::time
