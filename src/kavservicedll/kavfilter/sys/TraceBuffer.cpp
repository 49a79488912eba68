#include "kavservicedll/kavfilter/sys/TraceBuffer.h"

#include <algorithm>
#include <cstring>

#include "kavservicedll/kavfilter/sys/interface/LittleEndian.h"
#include "kavservicedll/kavfilter/sys/interface/TraceRecordLayout.h"

namespace kavflt {

namespace {

constexpr std::uint64_t kDuplicateWindow = 10'000'000;  // one second in 100-ns units

// Compares the NUL-terminated file names of two records, each bounded by its record's size.
bool SameFileName(const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b,
                  std::size_t bSize) {
    std::size_t aAt = le::ReadU16(a + record::kFileNameOffset);
    std::size_t bAt = le::ReadU16(b + record::kFileNameOffset);
    for (;; aAt += 2, bAt += 2) {
        bool aEnded = aAt + 2 > aSize;
        bool bEnded = bAt + 2 > bSize;
        if (aEnded || bEnded) return aEnded && bEnded;
        char16_t ac = le::ReadU16(a + aAt);
        char16_t bc = le::ReadU16(b + bAt);
        if (ac != bc) return false;
        if (ac == 0) return true;
    }
}

}  // namespace

bool TraceBuffer::RepeatsLastRecord(const std::uint8_t* record, std::size_t size) const {
    if (lastRecord_ == kNoRecord) return false;
    const std::uint8_t* last = bytes_.data() + lastRecord_;
    const std::size_t lastSize = le::ReadU16(last + record::kSize);
    const std::uint64_t lastTime = le::ReadU64(last + record::kTime);
    const std::uint64_t time = le::ReadU64(record + record::kTime);
    // Signed comparison as the time stamps are: a clock set back still counts as "within".
    if (static_cast<std::int64_t>(time - lastTime) >= static_cast<std::int64_t>(kDuplicateWindow)) {
        return false;
    }
    return le::ReadU16(last + record::kOperations) == le::ReadU16(record + record::kOperations) &&
           SameFileName(last, lastSize, record, size);
}

bool TraceBuffer::Append(const std::uint8_t* record, std::size_t size) {
    if (size < record::kHeaderSize) return false;
    std::lock_guard lock(mutex_);
    if (RepeatsLastRecord(record, size)) return false;
    if (bytes_.size() - fill_ < size) return false;
    std::memcpy(bytes_.data() + fill_, record, size);
    lastRecord_ = fill_;
    fill_ += size;
    return true;
}

std::size_t TraceBuffer::Read(std::uint8_t* output, std::size_t size) {
    std::lock_guard lock(mutex_);
    lastRecord_ = kNoRecord;
    if (output == nullptr) return 0;
    std::size_t taken = std::min(size, fill_);
    std::memcpy(output, bytes_.data(), taken);
    std::memmove(bytes_.data(), bytes_.data() + taken, fill_ - taken);
    fill_ -= taken;
    return taken;
}

void TraceBuffer::Clear() {
    std::lock_guard lock(mutex_);
    fill_ = 0;
    lastRecord_ = kNoRecord;
}

}  // namespace kavflt
