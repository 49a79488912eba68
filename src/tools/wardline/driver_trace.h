// `wardline driver trace`: takes every buffered trace record from the driver and prints one
// line per record.
#pragma once

#include <string>

#include "driver_verbs.h"
#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"

namespace wardline {

// Tab-separated: sequence, local time "YYYY-MM-DD HH:MM:SS", flags as 0xNN, file size, file
// name, user (domain\user or empty), logon server, device id. Control characters in the texts
// become '?', so that a file name cannot break the line or forge another record.
std::string FormatTraceRecord(const kavflt::TraceRecordView& record);

// Reads until the driver's buffer is empty, printing each record as it is complete.
VerbResult PrintTrace(plat::device::ControlDevice& device);

}  // namespace wardline
