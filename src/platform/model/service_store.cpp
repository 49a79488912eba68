/*
 * Maps ServiceStatusRow to and from the service_status table, which is keyed by folded service
 * name, using one prepared statement per call. Reads copy the ten columns by position into the
 * row, and writes replace the whole row, so no field from an earlier status survives. DWORD fields
 * travel through 64-bit integer columns. pidStart is cast to signed on write and back to unsigned
 * on read, so its whole unsigned range round-trips.
 */
#include "platform/model/service_store.h"

#include <sqlite3.h>

#include "platform/sqlite_stmt.h"

namespace plat::model {

bool ReadServiceStatus(sqlite3* db, std::string_view nameFolded, ServiceStatusRow& row) {
    SqliteStmt stmt(db,
                    "SELECT state, pid, pid_start, controls_accepted, win32_exit_code, "
                    "specific_exit_code, check_point, wait_hint, dispatcher, changed_ms FROM "
                    "service_status WHERE name_folded=?");
    stmt.bind(1, nameFolded);
    // Reset before stepping, so a missing row or a failed read leaves defaults rather than the
    // caller's old values.
    row = ServiceStatusRow();
    if (stmt.step() != SQLITE_ROW) return false;
    row.status.currentState = static_cast<DWORD>(stmt.int64(0));
    row.status.processId = static_cast<DWORD>(stmt.int64(1));
    row.pidStart = static_cast<std::uint64_t>(stmt.int64(2));
    row.status.controlsAccepted = static_cast<DWORD>(stmt.int64(3));
    row.status.win32ExitCode = static_cast<DWORD>(stmt.int64(4));
    row.status.serviceSpecificExitCode = static_cast<DWORD>(stmt.int64(5));
    row.status.checkPoint = static_cast<DWORD>(stmt.int64(6));
    row.status.waitHint = static_cast<DWORD>(stmt.int64(7));
    // Stored as 0 or 1; any nonzero value reads as true.
    row.dispatcher = stmt.int64(8) != 0;
    row.changedMs = stmt.int64(9);
    return true;
}

WinError WriteServiceStatus(sqlite3* db, std::string_view nameFolded, const ServiceStatusRow& row) {
    // INSERT OR REPLACE deletes a conflicting row and inserts a new one, so every column is
    // rewritten from `row`.
    SqliteStmt stmt(db,
                    "INSERT OR REPLACE INTO service_status(name_folded, state, pid, pid_start, "
                    "controls_accepted, win32_exit_code, specific_exit_code, check_point, "
                    "wait_hint, dispatcher, changed_ms) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
    stmt.bind(1, nameFolded)
        .bind(2, row.status.currentState)
        .bind(3, row.status.processId)
        .bind(4, static_cast<std::int64_t>(row.pidStart))
        .bind(5, row.status.controlsAccepted)
        .bind(6, row.status.win32ExitCode)
        .bind(7, row.status.serviceSpecificExitCode)
        .bind(8, row.status.checkPoint)
        .bind(9, row.status.waitHint)
        .bind(10, row.dispatcher ? 1 : 0)
        .bind(11, row.changedMs);
    return stmt.step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_DATABASE_FAILURE;
}

std::vector<std::string> ReadUnstoppedServiceNames(sqlite3* db) {
    // Compares the raw stored state, so every state other than 1, including the pending states, is
    // listed.
    SqliteStmt stmt(db, "SELECT name_folded FROM service_status WHERE state<>1");
    std::vector<std::string> names;
    while (stmt.step() == SQLITE_ROW) names.push_back(stmt.text(0));
    return names;
}

}  // namespace plat::model
