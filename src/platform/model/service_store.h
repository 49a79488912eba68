// The model's service status table, row by row: what each service last reported to the service
// control manager, and which process reported it. Read and written by the service control
// functions on a connection the caller holds through model::WithDb, so that reading a status and
// changing it make one transaction. A service is found by its name case folded (UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scm.h"
#include "platform/win_types.h"

struct sqlite3;

namespace plat::model {

struct ServiceStatusRow {
    scm::ServiceStatus status;   // serviceType is not kept
    std::uint64_t pidStart = 0;  // start time of status.processId, which tells a reused id apart
    bool dispatcher = false;     // the service process has connected its dispatcher
    std::int64_t changedMs = 0;  // wall-clock time of the last change
};

// The service's row; false, with `row` reset, when it has none (never started) or it cannot be
// read.
bool ReadServiceStatus(sqlite3* db, std::string_view nameFolded, ServiceStatusRow& row);
// Inserts the service's row or replaces it.
WinError WriteServiceStatus(sqlite3* db, std::string_view nameFolded, const ServiceStatusRow& row);
// Folded names of the services whose row is not SERVICE_STOPPED (their process may have died
// since). A read that fails ends the list.
std::vector<std::string> ReadUnstoppedServiceNames(sqlite3* db);

}  // namespace plat::model
