// The reader of the filter driver's trace records: one thread that takes each record the
// driver made of a file read, written, renamed or deleted on a traced volume and posts it as a
// "file operation" event for the device the record names.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "kavservicedll/events/FileOperationRecord.h"
#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"
#include "platform/sync.h"

class CEvtMan;
class DeviceObject;
class KavFilter;
class Logger;

// The listed device with this instance id, or null.
using DeviceByInstanceId = std::function<DeviceObject*(std::string_view instanceId)>;

// The devices-log event type of the driver's operation flags: 5 read, 6 written, 7 both,
// 8 renamed, 9 deleted.
std::uint32_t FileOperationType(std::uint16_t operations);

// The "file operation" payload of one trace record on `device`: names cut to 259 characters,
// the size held to 32 bits, the driver's local time as the operation's time.
FileOperationRecord FileOperationFromTrace(const kavflt::TraceRecordView& trace,
                                           DeviceObject& device);

class FileTracingThread {
public:
    // The process's reader: of the process's filter client, into its event manager, finding
    // devices in its device list.
    static FileTracingThread& Instance();
    FileTracingThread(KavFilter& filter, CEvtMan& events, DeviceByInstanceId findDevice,
                      Logger& log);
    ~FileTracingThread();
    FileTracingThread(const FileTracingThread&) = delete;
    FileTracingThread& operator=(const FileTracingThread&) = delete;

    // Starts reading; false, logged, when the thread cannot be made.
    bool Start();
    // Asks the thread to end and waits for it.
    void Stop();

    // The thread's body: reads until stopped, waiting at most 25 ms whenever the driver has
    // nothing.
    void DoTrace();

private:
    void PostRecord(const std::uint8_t* record, std::uint32_t size);

    KavFilter& filter_;
    CEvtMan& events_;
    DeviceByInstanceId findDevice_;
    Logger& log_;
    plat::sync::Event stop_{true, false};
    std::thread thread_;
};
