/*
 * Installs a clock override that returns one fixed microsecond count, and removes it on
 * destruction.
 */
#include "support/fixed_clock.h"

#include <cstdint>
#include <ctime>

#include "platform/time.h"

FixedClock::FixedClock() {
    std::tm when{};
    when.tm_year = 2016 - 1900;
    // tm_mon counts from zero, so 5 is June.
    when.tm_mon = 5;
    when.tm_mday = 16;
    when.tm_hour = 12;
    when.tm_min = 34;
    when.tm_sec = 56;
    // timegm reads the fields as UTC; the added 789000 microseconds are the .789 seconds.
    const std::int64_t micros = static_cast<std::int64_t>(timegm(&when)) * 1000000 + 789000;
    plat::time::SetClockForTesting([micros] { return micros; });
}

FixedClock::~FixedClock() {
    plat::time::SetClockForTesting(nullptr);
}
