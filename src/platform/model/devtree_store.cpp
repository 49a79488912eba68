/*
 * Converts the device tree between the row structs and the SQLite tables dev_nodes,
 * dev_interfaces, volumes, parked_volumes and dev_property_changes. The column lists and each From
 * function must agree on column order, and list fields are stored as one newline-joined text.
 * Every function works on a connection its caller passes in, except ReadDeviceTree, which opens
 * its own through WithDb. The parking and property-change tables are created lazily by writers
 * through EnsureStateTables, while readers check HasTable and return an empty result when a table
 * is absent. Parking moves a volume row from volumes to parked_volumes by copying it and then
 * deleting it, and unparking does the reverse.
 */
#include "platform/model/devtree_store.h"

#include <sqlite3.h>
#include <cctype>

#include "platform/model/model.h"
#include "platform/sqlite_stmt.h"

namespace plat::model {

namespace {

// The order here fixes the column indexes NodeFrom reads. IFNULL turns the root's NULL parent into
// 0, which matches InsertNode storing a parent of 0 as NULL.
constexpr char kNodeColumns[] =
    "handle, instance_id, IFNULL(parent, 0), class_guid, class_name, service, hardware_ids, "
    "compatible_ids, description, friendly_name, manufacturer, location, pdo_name, "
    "upper_filters, lower_filters, capabilities, problem, disabled, needs_restart, plugged, "
    "storage_kind, storage_number, storage_vendor, storage_product, storage_revision, "
    "storage_serial, storage_bus_type, storage_removable";

// The order here fixes the indexes VolumeFrom reads. IFNULL gives an empty letter where
// InsertVolume stored NULL for a volume without one.
constexpr char kVolumeColumns[] =
    "name, storage_node, volume_node, partition_number, partition_offset, size, drive_type, "
    "IFNULL(letter, ''), dos_device, file_system, label, serial_number, backing, system";

// Separators go only between items, so {"a","b"} becomes "a\nb" and an empty vector becomes "".
std::string JoinLines(const std::vector<std::string>& items) {
    std::string joined;
    for (const std::string& item : items) {
        if (!joined.empty()) joined += '\n';
        joined += item;
    }
    return joined;
}

// This reverses JoinLines: "a\nb" gives {"a","b"}, "a\n\nb" keeps the empty middle item, and ""
// gives an empty vector.
std::vector<std::string> SplitLines(const std::string& joined) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start < joined.size()) {
        size_t end = joined.find('\n', start);
        if (end == std::string::npos) end = joined.size();
        items.push_back(joined.substr(start, end - start));
        // When no newline remains, end is the string's size, so start becomes size + 1 and the
        // loop stops; a trailing newline therefore adds no empty item.
        start = end + 1;
    }
    return items;
}

NodeRow NodeFrom(const SqliteStmt& s) {
    NodeRow row;
    row.handle = static_cast<DWORD>(s.int64(0));
    row.instanceId = s.text(1);
    row.parent = static_cast<DWORD>(s.int64(2));
    row.classGuid = s.text(3);
    row.className = s.text(4);
    row.service = s.text(5);
    // InsertNode stores these lists newline-joined, so they are split again here.
    row.hardwareIds = SplitLines(s.text(6));
    row.compatibleIds = SplitLines(s.text(7));
    row.description = s.text(8);
    row.friendlyName = s.text(9);
    row.manufacturer = s.text(10);
    row.location = s.text(11);
    row.pdoName = s.text(12);
    row.upperFilters = SplitLines(s.text(13));
    row.lowerFilters = SplitLines(s.text(14));
    row.capabilities = static_cast<DWORD>(s.int64(15));
    row.problem = static_cast<DWORD>(s.int64(16));
    row.disabled = s.int64(17) != 0;
    row.needsRestart = s.int64(18) != 0;
    row.plugged = s.int64(19) != 0;
    // The enum is stored as its int value, the same cast InsertNode uses.
    row.storage.kind = static_cast<StorageKind>(s.int64(20));
    row.storage.number = static_cast<int>(s.int64(21));
    row.storage.vendor = s.text(22);
    row.storage.product = s.text(23);
    row.storage.revision = s.text(24);
    row.storage.serial = s.text(25);
    row.storage.busType = static_cast<DWORD>(s.int64(26));
    row.storage.removable = s.int64(27) != 0;
    return row;
}

VolumeRow VolumeFrom(const SqliteStmt& s) {
    VolumeRow row;
    row.name = s.text(0);
    row.storageNode = static_cast<DWORD>(s.int64(1));
    row.volumeNode = static_cast<DWORD>(s.int64(2));
    row.partitionNumber = static_cast<DWORD>(s.int64(3));
    row.offset = s.int64(4);
    row.size = s.int64(5);
    row.driveType = static_cast<DWORD>(s.int64(6));
    row.letter = s.text(7);
    row.dosDevice = s.text(8);
    row.fileSystem = s.text(9);
    row.label = s.text(10);
    row.serialNumber = static_cast<DWORD>(s.int64(11));
    row.backing = s.text(12);
    row.system = s.int64(13) != 0;
    return row;
}

// SQLITE_DONE is success, any constraint failure becomes ERROR_ALREADY_EXISTS, and everything
// else, SQLITE_ROW included, becomes ERROR_DATABASE_FAILURE.
WinError StepResult(int rc) {
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    // Extended result codes carry the primary code in their low byte, so SQLITE_CONSTRAINT_UNIQUE
    // matches too.
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) return ERROR_ALREADY_EXISTS;
    return ERROR_DATABASE_FAILURE;
}

// Rows are cleared first and cleared again on a failed step, so the caller gets either every row
// or none.
template <typename Row, typename Make>
WinError ReadAll(sqlite3* db, const std::string& sql, std::vector<Row>& rows, Make make) {
    rows.clear();
    SqliteStmt stmt(db, sql);
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) rows.push_back(make(stmt));
    if (rc != SQLITE_DONE) {
        rows.clear();
        return ERROR_DATABASE_FAILURE;
    }
    return ERROR_SUCCESS;
}

// Tables that models made before enable and disable existed lack; made on first write.
WinError EnsureStateTables(sqlite3* db) {
    // The WHERE 0 copy gives parked_volumes the volumes columns in the same order and no rows, so
    // "INSERT ... SELECT *" in ParkVolume lines up column by column. IF NOT EXISTS makes the call
    // harmless on every write.
    static const char kTables[] =
        "CREATE TABLE IF NOT EXISTS parked_volumes AS SELECT * FROM volumes WHERE 0;"
        "CREATE TABLE IF NOT EXISTS dev_property_changes(node INTEGER NOT NULL, "
        "state_change INTEGER NOT NULL, scope INTEGER NOT NULL);";
    // sqlite3_exec runs both statements in the string, one after the other.
    return sqlite3_exec(db, kTables, nullptr, nullptr, nullptr) == SQLITE_OK
               ? ERROR_SUCCESS
               : ERROR_DATABASE_FAILURE;
}

// Readers use this check so that they never create tables. A statement that fails to prepare
// counts as a missing table.
bool HasTable(sqlite3* db, std::string_view name) {
    SqliteStmt stmt(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    if (!stmt.ok()) return false;
    stmt.bind(1, name);
    return stmt.step() == SQLITE_ROW;
}

// This runs a statement with one text parameter, stepping it once.
WinError Run(sqlite3* db, const char* sql, std::string_view name) {
    SqliteStmt stmt(db, sql);
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, name);
    return StepResult(stmt.step());
}

// Only the first row is read. No row at all gives ERROR_FILE_NOT_FOUND, and any other step result
// gives a database failure.
WinError ReadOneNode(SqliteStmt& stmt, NodeRow& row) {
    const int rc = stmt.step();
    if (rc == SQLITE_ROW) {
        row = NodeFrom(stmt);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ERROR_DATABASE_FAILURE;
}

}  // namespace

WinError ReadNode(sqlite3* db, DWORD handle, NodeRow& row) {
    // Both single-node lookups share ReadOneNode, so an absent handle or instance id gives
    // ERROR_FILE_NOT_FOUND.
    SqliteStmt stmt(db, std::string("SELECT ") + kNodeColumns + " FROM dev_nodes WHERE handle=?");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, std::int64_t{handle});
    return ReadOneNode(stmt, row);
}

WinError FindNode(sqlite3* db, std::string_view instanceId, NodeRow& row) {
    SqliteStmt stmt(db,
                    std::string("SELECT ") + kNodeColumns + " FROM dev_nodes WHERE instance_id=?");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, instanceId);
    return ReadOneNode(stmt, row);
}

WinError ReadNodes(sqlite3* db, std::vector<NodeRow>& rows) {
    return ReadAll(db, std::string("SELECT ") + kNodeColumns + " FROM dev_nodes ORDER BY handle",
                   rows, NodeFrom);
}

WinError ReadChildren(sqlite3* db, DWORD parent, std::vector<DWORD>& handles) {
    handles.clear();
    // The result is ordered by handle; a node without children gives an empty vector and success.
    SqliteStmt stmt(db, "SELECT handle FROM dev_nodes WHERE parent=? ORDER BY handle");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, std::int64_t{parent});
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) handles.push_back(static_cast<DWORD>(stmt.int64(0)));
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_DATABASE_FAILURE;
}

// row.handle is not written to the table. It is set afterwards from the rowid of the inserted row.
WinError InsertNode(sqlite3* db, NodeRow& row) {
    SqliteStmt stmt(
        db,
        "INSERT INTO dev_nodes(instance_id, parent, class_guid, class_name, service, "
        "hardware_ids, compatible_ids, description, friendly_name, manufacturer, location, "
        "pdo_name, upper_filters, lower_filters, capabilities, problem, disabled, needs_restart, "
        "plugged, storage_kind, storage_number, storage_vendor, storage_product, "
        "storage_revision, storage_serial, storage_bus_type, storage_removable) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, row.instanceId);
    // A parent of 0 is stored as NULL and read back as 0 through the IFNULL in kNodeColumns.
    if (row.parent)
        stmt.bind(2, std::int64_t{row.parent});
    else
        stmt.bindNull(2);
    stmt.bind(3, row.classGuid)
        .bind(4, row.className)
        .bind(5, row.service)
        .bind(6, JoinLines(row.hardwareIds))
        .bind(7, JoinLines(row.compatibleIds))
        .bind(8, row.description)
        .bind(9, row.friendlyName)
        .bind(10, row.manufacturer)
        .bind(11, row.location)
        .bind(12, row.pdoName)
        .bind(13, JoinLines(row.upperFilters))
        .bind(14, JoinLines(row.lowerFilters))
        .bind(15, std::int64_t{row.capabilities})
        .bind(16, std::int64_t{row.problem})
        .bind(17, std::int64_t{row.disabled})
        .bind(18, std::int64_t{row.needsRestart})
        .bind(19, std::int64_t{row.plugged})
        .bind(20, static_cast<std::int64_t>(row.storage.kind))
        .bind(21, std::int64_t{row.storage.number})
        .bind(22, row.storage.vendor)
        .bind(23, row.storage.product)
        .bind(24, row.storage.revision)
        .bind(25, row.storage.serial)
        .bind(26, std::int64_t{row.storage.busType})
        .bind(27, std::int64_t{row.storage.removable});
    // On a constraint failure this returns ERROR_ALREADY_EXISTS and leaves row.handle unchanged.
    if (const WinError e = StepResult(stmt.step())) return e;
    // sqlite3_last_insert_rowid is per connection, so this is the row this statement just added.
    row.handle = static_cast<DWORD>(sqlite3_last_insert_rowid(db));
    return ERROR_SUCCESS;
}

WinError ReadInterfaces(sqlite3* db, std::vector<InterfaceRow>& rows) {
    // Sorting by node and then rowid keeps each node's interfaces together, in the order they were
    // inserted.
    return ReadAll(db,
                   "SELECT symbolic_link, class_guid, node FROM dev_interfaces "
                   "ORDER BY node, rowid",
                   rows, [](const SqliteStmt& s) {
                       return InterfaceRow{s.text(0), s.text(1), static_cast<DWORD>(s.int64(2))};
                   });
}

WinError InsertInterface(sqlite3* db, const InterfaceRow& row) {
    SqliteStmt stmt(db,
                    "INSERT INTO dev_interfaces(symbolic_link, class_guid, node) VALUES(?, ?, ?)");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, row.symbolicLink).bind(2, row.classGuid).bind(3, std::int64_t{row.node});
    return StepResult(stmt.step());
}

WinError ReadVolumes(sqlite3* db, std::vector<VolumeRow>& rows) {
    // Rowid order is the order in which the volumes were inserted.
    return ReadAll(db, std::string("SELECT ") + kVolumeColumns + " FROM volumes ORDER BY rowid",
                   rows, VolumeFrom);
}

WinError InsertVolume(sqlite3* db, const VolumeRow& row) {
    SqliteStmt stmt(db,
                    "INSERT INTO volumes(name, storage_node, volume_node, partition_number, "
                    "partition_offset, size, drive_type, letter, dos_device, file_system, label, "
                    "serial_number, backing, system) "
                    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, row.name)
        .bind(2, std::int64_t{row.storageNode})
        .bind(3, std::int64_t{row.volumeNode})
        .bind(4, std::int64_t{row.partitionNumber})
        .bind(5, row.offset)
        .bind(6, row.size)
        .bind(7, std::int64_t{row.driveType});
    // An empty letter is stored as NULL and read back as "" through kVolumeColumns.
    if (row.letter.empty())
        stmt.bindNull(8);
    else
        stmt.bind(8, row.letter);
    stmt.bind(9, row.dosDevice)
        .bind(10, row.fileSystem)
        .bind(11, row.label)
        .bind(12, std::int64_t{row.serialNumber})
        .bind(13, row.backing)
        .bind(14, std::int64_t{row.system});
    return StepResult(stmt.step());
}

// The recursive query starts at `top` and follows parent links downward, so `top` is listed first.
// A handle that does not exist gives an empty vector and ERROR_SUCCESS.
WinError ReadSubtree(sqlite3* db, DWORD top, std::vector<DWORD>& handles) {
    handles.clear();
    SqliteStmt stmt(db,
                    "WITH RECURSIVE sub(h) AS (SELECT handle FROM dev_nodes WHERE handle=? "
                    "UNION ALL SELECT n.handle FROM dev_nodes n JOIN sub ON n.parent=sub.h) "
                    "SELECT h FROM sub");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, std::int64_t{top});
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) handles.push_back(static_cast<DWORD>(stmt.int64(0)));
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_DATABASE_FAILURE;
}

// Each delete recomputes the subtree from dev_nodes, so the dev_nodes delete has to come last. If
// the nodes went first, the other deletes would find an empty subtree and remove nothing. Volumes
// match when either their storage node or their volume node is in the subtree.
WinError DeleteSubtree(sqlite3* db, DWORD top) {
    // Two of the deletes name parked_volumes and dev_property_changes, so those tables must exist
    // before they can be prepared.
    if (const WinError e = EnsureStateTables(db)) return e;
    static const char* const kDeletes[] = {
        "DELETE FROM volumes WHERE storage_node IN (SELECT h FROM sub) OR "
        "volume_node IN (SELECT h FROM sub)",
        "DELETE FROM parked_volumes WHERE storage_node IN (SELECT h FROM sub) OR "
        "volume_node IN (SELECT h FROM sub)",
        "DELETE FROM dev_property_changes WHERE node IN (SELECT h FROM sub)",
        "DELETE FROM dev_interfaces WHERE node IN (SELECT h FROM sub)",
        "DELETE FROM dev_nodes WHERE handle IN (SELECT h FROM sub)",
    };
    for (const char* del : kDeletes) {
        SqliteStmt stmt(db, std::string("WITH RECURSIVE sub(h) AS (SELECT handle FROM dev_nodes "
                                        "WHERE handle=? UNION ALL SELECT n.handle FROM dev_nodes n "
                                        "JOIN sub ON n.parent=sub.h) ") +
                                del);
        if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
        stmt.bind(1, std::int64_t{top});
        // There is no transaction here; the caller's WithDb makes the five deletes atomic.
        if (stmt.step() != SQLITE_DONE) return ERROR_DATABASE_FAILURE;
    }
    return ERROR_SUCCESS;
}

// For a name that is not in volumes, the copy and the delete both affect no rows and return
// SQLITE_DONE, so the call succeeds and changes nothing.
WinError ParkVolume(sqlite3* db, std::string_view name) {
    if (const WinError e = EnsureStateTables(db)) return e;
    if (const WinError e =
            Run(db, "INSERT INTO parked_volumes SELECT * FROM volumes WHERE name=?", name))
        return e;
    // The copy is made before the delete, so a failed copy leaves the volume in place.
    return Run(db, "DELETE FROM volumes WHERE name=?", name);
}

// A model without the table has no parked volumes; this read creates nothing.
WinError ReadParkedVolumes(sqlite3* db, std::vector<VolumeRow>& rows) {
    rows.clear();
    if (!HasTable(db, "parked_volumes")) return ERROR_SUCCESS;
    return ReadAll(db,
                   std::string("SELECT ") + kVolumeColumns + " FROM parked_volumes ORDER BY rowid",
                   rows, VolumeFrom);
}

// The parked copy is deleted by name and then `row` is inserted, which lets the caller give it a
// new letter. A taken letter or name makes InsertVolume return ERROR_ALREADY_EXISTS, after the
// parked row is already gone within the caller's transaction.
WinError UnparkVolume(sqlite3* db, const VolumeRow& row) {
    if (const WinError e = EnsureStateTables(db)) return e;
    if (const WinError e = Run(db, "DELETE FROM parked_volumes WHERE name=?", row.name)) return e;
    return InsertVolume(db, row);
}

// Each call appends one row. The handle is not checked against dev_nodes.
WinError RecordPropertyChange(sqlite3* db, DWORD handle, const PropertyChangeRow& row) {
    if (const WinError e = EnsureStateTables(db)) return e;
    SqliteStmt stmt(db,
                    "INSERT INTO dev_property_changes(node, state_change, scope) VALUES(?, ?, ?)");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, std::int64_t{handle})
        .bind(2, std::int64_t{row.stateChange})
        .bind(3, std::int64_t{row.scope});
    return StepResult(stmt.step());
}

WinError ReadPropertyChanges(sqlite3* db, DWORD handle, std::vector<PropertyChangeRow>& rows) {
    rows.clear();
    // Without the table there are no recorded changes, and the result is an empty vector.
    if (!HasTable(db, "dev_property_changes")) return ERROR_SUCCESS;
    SqliteStmt stmt(db,
                    "SELECT state_change, scope FROM dev_property_changes WHERE node=? "
                    "ORDER BY rowid");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, std::int64_t{handle});
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW)
        rows.push_back({static_cast<DWORD>(stmt.int64(0)), static_cast<DWORD>(stmt.int64(1))});
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_DATABASE_FAILURE;
}

WinError SetNodeDisabled(sqlite3* db, DWORD handle, bool disabled) {
    SqliteStmt stmt(db, "UPDATE dev_nodes SET disabled=? WHERE handle=?");
    if (!stmt.ok()) return ERROR_DATABASE_FAILURE;
    stmt.bind(1, std::int64_t{disabled}).bind(2, std::int64_t{handle});
    if (const WinError e = StepResult(stmt.step())) return e;
    // sqlite3_changes counts the rows the UPDATE matched, even when `disabled` already had this
    // value, so 0 means no such handle.
    return sqlite3_changes(db) == 1 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Example: instance "USB\X\1" with class "{AB-CD}" gives "\\?\USB#X#1#{ab-cd}". Only the class is
// lowercased; the instance id keeps its case.
std::string InterfacePath(std::string_view instanceId, std::string_view interfaceClassGuid) {
    // In C++ source this literal is the four characters backslash, backslash, question mark,
    // backslash.
    std::string path = "\\\\?\\";
    for (const char c : instanceId) path += c == '\\' ? '#' : c;
    path += '#';
    for (const char c : interfaceClassGuid)
        path += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return path;
}

WinError ReadDeviceTree(std::vector<NodeRow>& nodes, std::vector<VolumeRow>& volumes,
                        std::vector<VolumeRow>* parked) {
    // All three reads share one WithDb call, so they see the same state of the database.
    return WithDb(false, [&](sqlite3* db) {
        if (const WinError e = ReadNodes(db, nodes)) return e;
        if (const WinError e = ReadVolumes(db, volumes)) return e;
        // Parked volumes are read only when the caller passes a vector for them.
        return parked ? ReadParkedVolumes(db, *parked) : ERROR_SUCCESS;
    });
}

}  // namespace plat::model
