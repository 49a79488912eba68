// Time as the Windows interfaces give it: SYSTEMTIME, FILETIME and millisecond ticks. A test
// can replace the clock for the whole process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win_types.h"

namespace plat::time {

struct SYSTEMTIME {
    std::uint16_t wYear = 0;
    std::uint16_t wMonth = 0;
    std::uint16_t wDayOfWeek = 0;
    std::uint16_t wDay = 0;
    std::uint16_t wHour = 0;
    std::uint16_t wMinute = 0;
    std::uint16_t wSecond = 0;
    std::uint16_t wMilliseconds = 0;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// 100-nanosecond intervals since 1601-01-01, split as Windows stores it.
struct FILETIME {
    std::uint32_t dwLowDateTime = 0;
    std::uint32_t dwHighDateTime = 0;
};
static_assert(sizeof(FILETIME) == 8);

std::uint64_t ToUint64(const FILETIME& ft);
FILETIME FromUint64(std::uint64_t value);

// Microseconds since 1970-01-01 UTC; the injectable source of every wall-clock function below.
using Clock = std::function<std::int64_t()>;
// Replaces the wall clock of the process (null restores the system clock).
void SetClockForTesting(Clock clock);
std::int64_t NowMicros();

void GetSystemTime(SYSTEMTIME& st);  // UTC
void GetLocalTime(SYSTEMTIME& st);   // the host's local time zone
void GetSystemTimeAsFileTime(FILETIME& ft);
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st);
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft);
// Host seconds since 1970 to FILETIME, for file times.
FILETIME FileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds);

// Monotonic milliseconds since boot (GetTickCount wraps at 2^32 as on Windows).
DWORD GetTickCount();
std::uint64_t GetTickCount64();

// Seconds since 1970, as the C run-time's time() gives them.
std::int64_t UnixNow();

}  // namespace plat::time
