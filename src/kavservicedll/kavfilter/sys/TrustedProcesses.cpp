/*
 * Holds trusted process ids in a fixed-size array whose first count_ slots are in use, under a
 * shared mutex: Contains takes it shared so lookups run together, and Add, Remove and Clear take
 * it exclusive.
 */
#include "kavservicedll/kavfilter/sys/TrustedProcesses.h"

#include <algorithm>
#include <mutex>

namespace kavflt {

NTSTATUS TrustedProcesses::Add(std::uint32_t processId) {
    std::unique_lock lock(mutex_);
    auto end = ids_.begin() + count_;
    // A full array and an id already present both give STATUS_BUFFER_OVERFLOW.
    if (count_ == ids_.size() || std::find(ids_.begin(), end, processId) != end) {
        return STATUS_BUFFER_OVERFLOW;
    }
    ids_[count_++] = processId;
    return STATUS_SUCCESS;
}

NTSTATUS TrustedProcesses::Remove(std::uint32_t processId) {
    std::unique_lock lock(mutex_);
    auto end = ids_.begin() + count_;
    auto found = std::find(ids_.begin(), end, processId);
    if (found == end) return STATUS_INVALID_PARAMETER;
    // Later ids move down one slot, keeping their order and the used slots together.
    std::copy(found + 1, end, found);
    --count_;
    return STATUS_SUCCESS;
}

bool TrustedProcesses::Contains(std::uint32_t processId) const {
    std::shared_lock lock(mutex_);
    auto end = ids_.begin() + count_;
    return std::find(ids_.begin(), end, processId) != end;
}

void TrustedProcesses::Clear() {
    std::unique_lock lock(mutex_);
    // Only the count is reset; the old ids stay in the array but lie past count_.
    count_ = 0;
}

}  // namespace kavflt
