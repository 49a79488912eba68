// The records waiting for the service: packed back to back, read from the front as a byte
// stream. A record that repeats the last one within a second is dropped, and so is one that
// does not fit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {

class TraceBuffer {
public:
    // False when the record was dropped (a duplicate, or no room).
    bool Append(const std::uint8_t* record, std::size_t size);
    // Moves up to `size` bytes from the front into `output`; a read may end inside a record.
    std::size_t Read(std::uint8_t* output, std::size_t size);
    void Clear();

private:
    bool RepeatsLastRecord(const std::uint8_t* record, std::size_t size) const;

    static constexpr std::size_t kNoRecord = SIZE_MAX;

    std::mutex mutex_;
    std::array<std::uint8_t, kTraceBufferSize> bytes_{};
    std::size_t fill_ = 0;
    // Offset of the last record appended since the last read; reads clear it, so a record is
    // only compared with records the service has not taken yet.
    std::size_t lastRecord_ = kNoRecord;
};

}  // namespace kavflt
