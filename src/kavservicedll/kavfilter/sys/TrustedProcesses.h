// The processes the service trusts: never denied and never traced. File requests look ids up
// on every open, so lookups share the lock and only the control requests take it exclusively.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {

class TrustedProcesses {
public:
    // STATUS_BUFFER_OVERFLOW when the id is already there or the table is full.
    NTSTATUS Add(std::uint32_t processId);
    // STATUS_INVALID_PARAMETER when the id is not there; the others keep their order.
    NTSTATUS Remove(std::uint32_t processId);
    bool Contains(std::uint32_t processId) const;
    void Clear();

private:
    mutable std::shared_mutex mutex_;
    std::array<std::uint32_t, kMaxTrustedProcesses> ids_{};
    std::size_t count_ = 0;
};

}  // namespace kavflt
