// Completing a file-operation record before it is posted, for producers whose source does not
// give every field (the driver's trace, the companion application's reports and events file).
#pragma once

#include "kavservicedll/events/FileOperationRecord.h"

class DevicesStorageList;

// Sets the device (the listed device that holds the file, or the network-share device of the
// file's server when the record's network-share flag is set), user name, machine name, file
// type description, the file size when it is 0, and the time (now, local). False, logged, when
// no device holds the file; the record is then left unfinished.
bool PopulateIncompleteFileTracingEvent(FileOperationRecord& record);
// The same against the given device list (the service's own one above).
bool PopulateIncompleteFileTracingEvent(FileOperationRecord& record, DevicesStorageList& devices);
