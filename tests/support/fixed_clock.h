// Pins the process's wall clock to 16 June 2016, 12:34:56.789 UTC for the life of the object.
#pragma once

class FixedClock {
public:
    FixedClock();
    ~FixedClock();
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
};
