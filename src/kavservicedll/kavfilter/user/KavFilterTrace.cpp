// Reading the driver's trace records: the driver hands its buffer out as a byte stream, so
// records are collected in a buffer of the same size and given out one at a time.
#include <cstring>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/kavfilter/sys/interface/LittleEndian.h"
#include "kavservicedll/kavfilter/sys/interface/TraceRecordLayout.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"

using plat::WinError;

bool KavFilter::ReadLogLine(std::uint8_t* record, std::uint32_t capacity, std::uint32_t& size) {
    std::lock_guard hold(lock_);
    size = 0;
    const std::uint32_t unread = traceFill_ - traceReadPosition_;
    std::memmove(traceBuffer_.data(), traceBuffer_.data() + traceReadPosition_, unread);
    traceFill_ = unread;
    traceReadPosition_ = 0;

    const auto firstRecordSize = [&]() -> std::uint32_t {
        return traceFill_ >= 2 ? kavflt::le::ReadU16(traceBuffer_.data()) : 0;
    };
    if (traceFill_ < 2 || traceFill_ < firstRecordSize()) {
        plat::DWORD read = 0;
        const WinError e =
            device_
                ? device_->Read(traceBuffer_.data() + traceFill_,
                                static_cast<plat::DWORD>(traceBuffer_.size() - traceFill_), &read)
                : plat::ERROR_INVALID_HANDLE;
        if (e) {
            PrintConsoleError(u"Error reading from the filter device file.", e);
            return false;
        }
        traceFill_ += read;
        if (read == 0) return true;
    }
    if (traceFill_ < 2) return true;

    const std::uint32_t recordSize = firstRecordSize();
    // The driver writes no record shorter than its header or longer than its limit: such a size
    // means the stream is out of step, and no later record can be found in what is buffered.
    if (recordSize < kavflt::record::kHeaderSize || recordSize > kavflt::kMaxTraceRecordSize) {
        KLOG_TO(log_, LogLevel::Error,
                "Trace stream out of step: record size %u; %u buffered bytes dropped", recordSize,
                traceFill_);
        size = recordSize;
        traceFill_ = 0;
        return false;
    }
    if (recordSize > capacity) {
        PrintConsoleError(
            u"Buffer parameter size to ReadLogLine is insufficient to accommodate at least one "
            u"log record.",
            plat::ERROR_MORE_DATA);
        size = recordSize;
        // Kept, the record would stop the reader for good: it is dropped once it is whole.
        if (traceFill_ >= recordSize) {
            traceReadPosition_ = recordSize;
            KLOG_TO(log_, LogLevel::Error,
                    "Trace record of %u bytes dropped: the reader takes at most %u bytes",
                    recordSize, capacity);
        }
        return false;
    }
    if (traceFill_ < recordSize) return true;  // the rest of the record comes with a later read
    std::memcpy(record, traceBuffer_.data(), recordSize);
    traceReadPosition_ = recordSize;
    size = recordSize;
    return true;
}
