// `wardline driver trace`: takes every buffered trace record from the driver and prints one
// row per record.
#pragma once

#include <string>

#include "driver_verbs.h"
#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"

namespace wardline {

// One row: tab-separated, as PrintTrace prints it.
std::string FormatTraceRecord(const kavflt::TraceRecordView& record);
// One record as a line of JSON, as PrintTrace prints it with `json`.
std::string TraceRecordJson(const kavflt::TraceRecordView& record);

// Reads until the driver's buffer is empty, printing each record as it is complete: a row of
// tab-separated columns under a header (SEQ, TIME, OPERATIONS as words such as "read+written",
// SIZE, FILE, USER, SERVER, DEVICE), or with `json` one JSON object per record under the same
// names, with the flags also as their number (OPERATION FLAGS). In the rows, control characters
// in the texts become '?', so that a file name cannot break the line or forge another record.
VerbResult PrintTrace(plat::device::ControlDevice& device, bool json);

}  // namespace wardline
