#include "kavservicedll/kavfilter/user/FileTracingThread.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DevicesStorageList.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/events/FileTypeDescription.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "platform/text.h"
#include "platform/time.h"

namespace {

// The driver keeps only 32 KiB of records (some 200 files) and drops what does not fit, and a
// program copying small files makes hundreds of records a second: a reader that slept long
// while the driver had nothing would lose most of a burst that began in its sleep. So the idle
// wait starts short and only grows to a bound that a burst cannot outrun.
constexpr plat::DWORD kFirstIdleWaitMs = 5;
constexpr plat::DWORD kLongestIdleWaitMs = 25;
// A device that cannot be read at all is tried again after this.
constexpr plat::DWORD kFailedReadWaitMs = 2000;
constexpr plat::DWORD kMsBetweenProcessCleanups = 120000;
constexpr std::uint32_t kSizeOf4GiBAndMore = 0xFFFFFFFF;

}  // namespace

std::uint32_t FileOperationType(std::uint16_t operations) {
    if (operations & kavflt::kOpRead) return (operations & kavflt::kOpWritten) ? 7 : 5;
    if (operations & kavflt::kOpWritten) return 6;
    if (operations & kavflt::kOpRenamed) return 8;
    if (operations & kavflt::kOpDeleted) return 9;
    return 5;
}

FileOperationRecord FileOperationFromTrace(const kavflt::TraceRecordView& trace,
                                           DeviceObject& device) {
    FileOperationRecord record{};
    record.device = &device;
    record.operation = FileOperationType(trace.operations);
    StoreRecordText(record.fileName, trace.fileName);
    StoreRecordText(record.userName, trace.userName);
    StoreRecordText(record.machineName, trace.logonServer);
    StoreRecordText(record.fileTypeDescription, FileTypeDescription(trace.fileName));
    record.fileSize = trace.fileSize > 0xFFFFFFFFu ? kSizeOf4GiBAndMore
                                                   : static_cast<std::uint32_t>(trace.fileSize);
    plat::time::SYSTEMTIME time;
    if (plat::time::FileTimeToSystemTime(plat::time::FromUint64(trace.localTime), time))
        record.time = time;
    return record;
}

FileTracingThread& FileTracingThread::Instance() {
    static FileTracingThread thread(
        KavFilter::Instance(), CEvtMan::Instance(),
        [](std::string_view instanceId) {
            return DevicesStorageList::Instance().FindByInstanceId(instanceId);
        },
        Logger::Instance());
    return thread;
}

FileTracingThread::FileTracingThread(KavFilter& filter, CEvtMan& events,
                                     DeviceByInstanceId findDevice, Logger& log)
    : filter_(filter), events_(events), findDevice_(std::move(findDevice)), log_(log) {}

FileTracingThread::~FileTracingThread() {
    Stop();
}

bool FileTracingThread::Start() {
    if (thread_.joinable()) return true;
    stop_.Reset();
    try {
        thread_ = std::thread([this] { DoTrace(); });
    } catch (const std::system_error& error) {
        KLOG_TO(log_, LogLevel::Error, "The file-tracing thread cannot be created: %s",
                error.what());
        return false;
    }
    return true;
}

void FileTracingThread::Stop() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
}

// The record buffer holds the largest record the driver makes, so that no record, however
// long its names, is lost or read twice.
void FileTracingThread::DoTrace() {
    std::array<std::uint8_t, kavflt::kMaxTraceRecordSize> record{};
    plat::DWORD idleWait = kFirstIdleWaitMs;
    plat::DWORD lastCleanup = plat::time::GetTickCount();
    for (;;) {
        std::uint32_t size = 0;
        const bool read = filter_.ReadLogLine(record.data(), record.size(), size);
        if (read && size == 0) {
            if (plat::time::GetTickCount() - lastCleanup >= kMsBetweenProcessCleanups) {
                filter_.RemoveDeadProcesses(false);
                lastCleanup = plat::time::GetTickCount();
            }
            if (plat::sync::WaitForOne(stop_, idleWait) == plat::sync::WAIT_OBJECT_0) return;
            idleWait = std::min(idleWait * 2, kLongestIdleWaitMs);
            continue;
        }
        if (plat::sync::WaitForOne(stop_, 0) == plat::sync::WAIT_OBJECT_0) return;
        idleWait = kFirstIdleWaitMs;
        if (!read) {
            KLOG_TO(log_, LogLevel::Error,
                    "Reading trace item failed, read: %d bytes, last error: %d", size,
                    plat::GetLastError());
            // A record that could not be taken is behind us and the next one may follow at
            // once; a device that cannot be read at all would fail again at once, so the reader
            // waits instead of spinning on it and filling the log.
            if (size == 0 &&
                plat::sync::WaitForOne(stop_, kFailedReadWaitMs) == plat::sync::WAIT_OBJECT_0)
                return;
            continue;
        }
        PostRecord(record.data(), size);
    }
}

void FileTracingThread::PostRecord(const std::uint8_t* data, std::uint32_t size) {
    kavflt::TraceRecordView trace;
    const std::size_t recordSize = kavflt::ReadTraceRecord(data, size, trace);
    if (recordSize == 0 || recordSize == SIZE_MAX) {
        KLOG_TO(log_, LogLevel::Error, "Trace record of %u bytes dropped: it does not read", size);
        return;
    }
    DeviceObject* device = findDevice_(plat::text::ToUtf8(trace.deviceId));
    if (!device) return;  // a volume of no listed device
    const FileOperationRecord record = FileOperationFromTrace(trace, *device);
    events_.SendMessageW(event::kFileOperation, &record, sizeof record);
}
