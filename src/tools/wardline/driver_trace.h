// `wardline driver trace`: takes every buffered trace record from the driver and prints one
// row per record.
#pragma once

#include "driver_verbs.h"

namespace wardline {

// Reads until the driver's buffer is empty, printing each record as it is complete: a row of
// tab-separated columns under a header (SEQ, TIME, OPERATIONS as words such as "read+written",
// SIZE, FILE, USER, SERVER, DEVICE), or with `json` one JSON object per record under the same
// names, with the flags also as their number (OPERATION FLAGS). In the rows, control characters
// in the texts become '?', so that a file name cannot break the line or forge another record.
VerbResult PrintTrace(plat::device::ControlDevice& device, bool json);

}  // namespace wardline
