// The driver-wide state every volume filter consults: whether the service is connected, whom
// it trusts, the file white list, the trace buffer with its record numbers, and the host that
// names users and tells the time. Owned jointly by the driver and its filters, so a filter
// still held by a mount stays safe after the driver has forgotten it.
#pragma once

#include <atomic>
#include <cstdint>

#include "kavservicedll/kavfilter/sys/Driver.h"
#include "kavservicedll/kavfilter/sys/TraceBuffer.h"
#include "kavservicedll/kavfilter/sys/TrustedProcesses.h"
#include "kavservicedll/kavfilter/sys/WhiteList.h"

namespace kavflt {

struct DriverShared {
    explicit DriverShared(DriverHost& driverHost)
        : host(driverHost),
          trace([&driverHost](const std::string& line) { driverHost.Report(line); }) {}

    DriverHost& host;
    std::atomic<bool> connected{false};
    // Whether the filters enforce their actions: while the service is connected, and also
    // after a crash of the driver until the service is connected again, so that no request
    // passes a volume the service had closed.
    std::atomic<bool> enforcing{false};
    std::atomic<KavAction> defaultAction{0};
    // Numbers every record built, including those the buffer then drops.
    std::atomic<std::uint32_t> lastSequence{0};
    TrustedProcesses trusted;
    FileWhiteList whiteList;
    TraceBuffer trace;
};

}  // namespace kavflt
