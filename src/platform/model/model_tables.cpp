/*
 * Maps the sessions and net_adapters tables to SessionRow and AdapterRow. Read functions load
 * every row in a fixed order, and Put functions write one row. The Change functions read, edit and
 * write back inside one WithDb write transaction, so a failure at any step rolls the whole change
 * back. IPv4 addresses are kept as one space-separated text column and split back into a vector on
 * read.
 */
#include "platform/model/model_tables.h"

#include <sqlite3.h>
#include <sstream>

#include "platform/model/model.h"
#include "platform/sqlite_stmt.h"

namespace plat::model {

namespace {

std::vector<std::string> SplitAddresses(const std::string& joined) {
    std::vector<std::string> addresses;
    std::istringstream in(joined);
    for (std::string address; in >> address;) addresses.push_back(address);
    return addresses;
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string joined;
    for (const std::string& address : addresses) {
        if (!joined.empty()) joined += ' ';
        joined += address;
    }
    return joined;
}

// Extended result codes carry the primary code in the low byte, so every SQLITE_CONSTRAINT variant
// maps to ERROR_ALREADY_EXISTS. Any other outcome becomes ERROR_DATABASE_FAILURE.
WinError StepResult(int rc) {
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    // Another adapter already has this interface index or friendly name.
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) return ERROR_ALREADY_EXISTS;
    return ERROR_DATABASE_FAILURE;
}

}  // namespace

// rows is cleared at the start and again if stepping fails midway, so it is either complete or
// empty. Integers are stored as 64-bit values and narrowed to DWORD.
WinError ReadSessions(sqlite3* db, std::vector<SessionRow>& rows) {
    rows.clear();
    SqliteStmt stmt(db,
                    "SELECT id, win_station, state, protocol, user_name FROM sessions ORDER BY id");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        rows.push_back({static_cast<DWORD>(stmt.int64(0)), stmt.text(1),
                        static_cast<DWORD>(stmt.int64(2)), static_cast<DWORD>(stmt.int64(3)),
                        stmt.text(4)});
    }
    if (rc != SQLITE_DONE) {
        rows.clear();
        return ERROR_DATABASE_FAILURE;
    }
    return ERROR_SUCCESS;
}

// INSERT OR REPLACE keyed on id: rows with other ids are untouched. win_station has no unique
// constraint, so two sessions may share one.
WinError PutSession(sqlite3* db, const SessionRow& row) {
    SqliteStmt stmt(db,
                    "INSERT OR REPLACE INTO sessions(id, win_station, state, protocol, user_name) "
                    "VALUES(?, ?, ?, ?, ?)");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, std::int64_t{row.id})
        .bind(2, row.winStation)
        .bind(3, std::int64_t{row.state})
        .bind(4, std::int64_t{row.protocol})
        .bind(5, row.user);
    return StepResult(stmt.step());
}

// ORDER BY if_index gives the listing order; as in ReadSessions, the vector is emptied on failure.
WinError ReadAdapters(sqlite3* db, std::vector<AdapterRow>& rows) {
    rows.clear();
    SqliteStmt stmt(db,
                    "SELECT name, friendly_name, description, mac, if_index, if_type, oper_status, "
                    "ipv4, pnp_instance_id FROM net_adapters ORDER BY if_index");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        AdapterRow row;
        row.name = stmt.text(0);
        row.friendlyName = stmt.text(1);
        row.description = stmt.text(2);
        row.mac = stmt.blob(3);
        row.ifIndex = static_cast<DWORD>(stmt.int64(4));
        row.ifType = static_cast<DWORD>(stmt.int64(5));
        row.operStatus = static_cast<DWORD>(stmt.int64(6));
        row.ipv4 = SplitAddresses(stmt.text(7));
        row.pnpInstanceId = stmt.text(8);
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        rows.clear();
        return ERROR_DATABASE_FAILURE;
    }
    return ERROR_SUCCESS;
}

WinError PutAdapter(sqlite3* db, const AdapterRow& row) {
    // An upsert on the name only: a clash with another adapter's index or friendly name must
    // fail rather than silently delete that adapter, as INSERT OR REPLACE would.
    SqliteStmt stmt(
        db,
        "INSERT INTO net_adapters(name, friendly_name, description, mac, if_index, "
        "if_type, oper_status, ipv4, pnp_instance_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(name) DO UPDATE SET friendly_name=excluded.friendly_name, "
        "description=excluded.description, mac=excluded.mac, "
        "if_index=excluded.if_index, if_type=excluded.if_type, "
        "oper_status=excluded.oper_status, ipv4=excluded.ipv4, "
        "pnp_instance_id=excluded.pnp_instance_id");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, row.name)
        .bind(2, row.friendlyName)
        .bind(3, row.description)
        // An empty address is an empty blob, not the NULL a null pointer would bind.
        .bindBlob(4, row.mac.empty() ? static_cast<const void*>("") : row.mac.data(),
                  row.mac.size())
        .bind(5, std::int64_t{row.ifIndex})
        .bind(6, std::int64_t{row.ifType})
        .bind(7, std::int64_t{row.operStatus})
        .bind(8, JoinAddresses(row.ipv4))
        .bind(9, row.pnpInstanceId);
    return StepResult(stmt.step());
}

// One read-only WithDb call. If ReadAdapters fails, sessions stays filled, because each reader
// clears only its own vector.
WinError ReadSessionsAndAdapters(std::vector<SessionRow>& sessions,
                                 std::vector<AdapterRow>& adapters) {
    return WithDb(false, [&](sqlite3* db) {
        if (const WinError e = ReadSessions(db, sessions)) return e;
        return ReadAdapters(db, adapters);
    });
}

// The change may edit or append rows, and each row is then written back with PutSession. A row
// removed from the vector stays in the table, because only puts follow.
WinError ChangeSessions(const std::function<WinError(std::vector<SessionRow>&)>& change) {
    return WithDb(true, [&](sqlite3* db) {
        std::vector<SessionRow> rows;
        if (const WinError e = ReadSessions(db, rows)) return e;
        if (const WinError e = change(rows)) return e;
        for (const SessionRow& row : rows) {
            if (const WinError e = PutSession(db, row)) return e;
        }
        return ERROR_SUCCESS;
    });
}

// Like ChangeSessions, but through PutAdapter. An edited index or friendly name that clashes with
// another adapter fails with ERROR_ALREADY_EXISTS, and WithDb rolls back every row written so far.
WinError ChangeAdapters(const std::function<WinError(std::vector<AdapterRow>&)>& change) {
    return WithDb(true, [&](sqlite3* db) {
        std::vector<AdapterRow> rows;
        if (const WinError e = ReadAdapters(db, rows)) return e;
        if (const WinError e = change(rows)) return e;
        for (const AdapterRow& row : rows) {
            if (const WinError e = PutAdapter(db, row)) return e;
        }
        return ERROR_SUCCESS;
    });
}

}  // namespace plat::model
