/*
 * Builds the SQL text for the table classes of the service database and hands the tables, one by
 * one, to the manager that creates or rebuilds them. The table classes answer the CTable
 * questions: their name, their CREATE statement, an INSERT OR REPLACE for the row an object holds,
 * and the statements run once right after creation (default rows, a device-type fix-up, indexes).
 * The shared helpers quote values and assemble the INSERT text. SameTableDefinition is the test
 * CSQLManager::CreateOrUpgradeTable uses to decide whether a stored table still matches the CREATE
 * text its class gives. CreateOrUpgradeTables runs the tables through the manager in a fixed order
 * and does nothing when the database is not open.
 */
#include "kavservicedll/storage/Tables.h"

#include <initializer_list>
#include <string_view>

#include "kavservicedll/storage/SQLManager.h"

// ---- shared text helpers ----

std::string SqlQuote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    // Each quote in the text is written twice, so O'Brien becomes 'O''Brien' and the value cannot
    // end the literal early; the reserve above counts only the two outer quotes, so doubling may
    // grow the string past it.
    for (const char ch : text) {
        if (ch == '\'') quoted += '\'';
        quoted += ch;
    }
    quoted += '\'';
    return quoted;
}

std::string SqlQuoteAsIs(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.append("'").append(text).append("'");
    return quoted;
}

std::string InsertOrReplaceSql(std::string_view table,
                               std::initializer_list<std::string_view> columns,
                               std::initializer_list<std::string_view> values,
                               std::string_view closing) {
    std::string sql = "INSERT OR REPLACE INTO ";
    sql.append(table).append(" (");
    // The separator is chosen after incrementing, so for columns {a, b} the text becomes "(a, b )
    // VALUES (": every column but the last gets ", ", and the last gets " ".
    size_t index = 0;
    for (const std::string_view column : columns) {
        sql.append(column).append(++index < columns.size() ? ", " : " ");
    }
    sql.append(") VALUES (");
    // A comma goes before every value but the first, and `closing` follows the last value
    // directly, so values {'1', '2'} with closing " )" give "VALUES ('1', '2' )". A closing of "
    // );" ends the statement, letting several of them be concatenated into one text for ExecQuery.
    index = 0;
    for (const std::string_view value : values) {
        if (index++ > 0) sql.append(", ");
        sql.append(value);
    }
    sql.append(closing);
    return sql;
}

namespace {

// Only ASCII letters, digits and underscore count; spaces, brackets, commas, semicolons and any
// byte outside ASCII are skipped by the comparison.
bool Counts(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

// Lowers A-Z only; every other character comes back unchanged, which is enough because Counts lets
// nothing else through.
char Folded(char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// "UPDATE " + name + " " + " SET m_dwDeviceType = 1 " + " WHERE m_dwDeviceType isnull ".
std::string DeviceTypeFixUp(std::string_view name) {
    // Rows whose m_dwDeviceType is null get 1, the same value the devices and devices_log CREATE
    // statements declare as the column default.
    std::string sql = "UPDATE ";
    sql.append(name)
        .append(" ")
        .append(" SET m_dwDeviceType = 1 ")
        .append(" WHERE m_dwDeviceType isnull ");
    return sql;
}

}  // namespace

// Skips uncounted characters on both sides and compares what remains pair by pair. Thus "CREATE
// TABLE t (a INT)" equals "create table t(a int);", and "a b" equals "ab". An empty stored text
// against any CREATE that holds a letter gives false, which is how a missing table gets created.
bool SameTableDefinition(std::string_view first, std::string_view second) {
    size_t i = 0;
    size_t j = 0;
    for (;;) {
        while (i < first.size() && !Counts(first[i])) ++i;
        while (j < second.size() && !Counts(second[j])) ++j;
        const bool firstDone = i == first.size();
        const bool secondDone = j == second.size();
        // Equal only if both texts run out of counted characters at the same step; when one still
        // has a letter or digit left, the definitions differ.
        if (firstDone || secondDone) return firstDone && secondDone;
        if (Folded(first[i]) != Folded(second[j])) return false;
        ++i;
        ++j;
    }
}

// ---- thrusted ----

namespace {
// The order here must match the order of the values in RowSql and AfterCreateSql below, since
// InsertOrReplaceSql pairs them by position.
const std::initializer_list<std::string_view> kThrustedColumns = {
    "dwDeviceType", "dwVid",         "dwPid",      "szSerialNo",
    "dwRight",      "use_whitelist", "file_types", "ft_rule"};
}  // namespace

std::string CThrustedTable::TableName() const {
    return kName;
}

// file_types is part of the primary key, so the same device may hold several rows that differ only
// in file_types, and INSERT OR REPLACE replaces a row only when all five key values match.
std::string CThrustedTable::CreateSql() const {
    return std::string("CREATE TABLE ") + kName + " (" + "dwDeviceType INT, " + "dwVid INT, " +
           "dwPid INT, " + "szSerialNo TEXT, " + "dwRight INT, " +
           "use_whitelist INTEGER NULL, file_types TEXT NULL, ft_rule INTEGER, " +
           "PRIMARY KEY (dwDeviceType, dwVid, dwPid, szSerialNo, file_types) )";
}

std::string CThrustedTable::RowSql() const {
    return InsertOrReplaceSql(
        TableName(), kThrustedColumns,
        {SqlQuoteNumber(dwDeviceType), SqlQuoteNumber(dwVid), SqlQuoteNumber(dwPid),
         SqlQuote(szSerialNo), SqlQuoteNumber(dwRight), SqlQuoteNumber(use_whitelist),
         SqlQuote(file_types), SqlQuoteNumber(ft_rule)},
        " )");
}

// With vid, pid, serial and file_types all fixed, the key is decided by the type alone: the
// repeated 16 replaces the earlier 16 row, leaving four rows.
std::string CThrustedTable::AfterCreateSql() const {
    // 18 WiFi, 16 Local Printers, 10 Internal CD or DVD RW, 16 again, 20 Webcam: allowed.
    static constexpr unsigned kDefaultTypes[] = {18, 16, 10, 16, 20};
    std::string sql;
    for (const unsigned type : kDefaultTypes) {
        sql += InsertOrReplaceSql(
            TableName(), kThrustedColumns,
            {SqlQuoteNumber(type), "'0'", "'0'", "''", "'1'", "'1'", "''", "'1'"}, " );");
    }
    return sql;
}

std::string CThrustedTable::IndexSql() const {
    return {};
}

// ---- devices ----

std::string CDevicesTable::TableName() const {
    return kName;
}

std::string CDevicesTable::CreateSql() const {
    return std::string("CREATE TABLE ") + kName +
           " (m_szClass CHAR[128], m_szEnumerator CHAR[255], m_szService CHAR[255], m_Guid "
           "CHAR[255], m_szDeviceId CHAR[255], m_szHardwareID CHAR[255], m_szDescription "
           "CHAR[255], m_szFriendlyName CHAR[255], m_dwPid INT, m_dwVid INT, m_szSerialNo "
           "CHAR[255], m_szVendorName CHAR[255], m_szProductName CHAR[255], m_bEnabled INT "
           "DEFAULT 0, m_szUserDescription CHAR[255], m_Connected INT, m_dwDevInst INT, "
           "m_dwDeviceType INT DEFAULT 1, m_deviceCapacity INT DEFAULT 0, m_connectTime TEXT, "
           "m_parentBus TEXT, m_trusted INT DEFAULT 0, m_firstConnect DATETIME DEFAULT "
           "CURRENT_TIMESTAMP, PRIMARY KEY (m_dwPid, m_dwVid, m_szSerialNo, m_dwDeviceType) );";
}

std::string CDevicesTable::RowSql() const {
    // Every value quoted; the statement ends "' )": the last value's closing quote, " )".
    return InsertOrReplaceSql(
        TableName(),
        {"m_szClass",       "m_szEnumerator", "m_szService",         "m_Guid",
         "m_szDeviceId",    "m_szHardwareID", "m_szDescription",     "m_szFriendlyName",
         "m_dwPid",         "m_dwVid",        "m_szSerialNo",        "m_szVendorName",
         "m_szProductName", "m_bEnabled",     "m_szUserDescription", "m_Connected",
         "m_dwDevInst",     "m_dwDeviceType", "m_deviceCapacity",    "m_connectTime",
         "m_parentBus",     "m_trusted",      "m_firstConnect"},
        {SqlQuote(row.m_szClass),
         SqlQuote(row.m_szEnumerator),
         SqlQuote(row.m_szService),
         SqlQuoteAsIs(row.m_Guid),
         SqlQuote(row.m_szDeviceId),
         SqlQuote(row.m_szHardwareID),
         SqlQuote(row.m_szDescription),
         SqlQuote(row.m_szFriendlyName),
         SqlQuoteNumber(row.m_dwPid),
         SqlQuoteNumber(row.m_dwVid),
         SqlQuote(row.m_szSerialNo),
         SqlQuote(row.m_szVendorName),
         SqlQuote(row.m_szProductName),
         SqlQuoteNumber(row.m_bEnabled),
         SqlQuote(row.m_szUserDescription),
         SqlQuoteNumber(row.m_Connected),
         SqlQuoteNumber(row.m_dwDevInst),
         SqlQuoteNumber(row.m_dwDeviceType),
         SqlQuoteNumber(row.m_deviceCapacity),
         SqlQuoteAsIs(row.m_connectTime),
         SqlQuote(row.m_parentBus),
         SqlQuoteNumber(row.m_trusted),
         SqlQuoteAsIs(row.m_firstConnect)},
        " )");
}

std::string CDevicesTable::AfterCreateSql() const {
    return DeviceTypeFixUp(TableName());
}

std::string CDevicesTable::IndexSql() const {
    return {};
}

// ---- devices_log and shadowing_events ----

std::uint32_t DevicesLogRow::AccountedSize() const {
    // The result is 56 plus the byte length of the ten text members listed; with all ten empty it
    // is 56, and a 12-byte serial number alone makes it 68.
    const std::string* texts[] = {
        &m_szSerialNo,    &m_szVendorName, &m_szProductName, &m_szDescription, &m_szFriendlyName,
        &m_szMachineName, &m_szUserName,   &m_szFileName,    &m_szFileType,    &m_szFileHash};
    std::uint32_t size = 56;
    for (const std::string* text : texts) size += static_cast<std::uint32_t>(text->size());
    return size;
}

std::string CDevicesLogTable::TableName() const {
    return kName;
}

// There is no primary key or unique column, so INSERT OR REPLACE never meets a conflict here and
// each RowSql adds a new row.
std::string CDevicesLogTable::CreateSql() const {
    return "CREATE TABLE " + TableName() +
           " (m_dwPid INTEGER, m_dwVid INTEGER, m_szSerialNo CHAR[255], m_bEnabled INTEGER, "
           "m_sysTime TEXT, evtType INTEGER, m_szDescription TEXT, m_szFriendlyName TEXT, "
           "m_szProductName TEXT, m_szVendorName TEXT, m_szMachineName TEXT, m_szUserName TEXT, "
           "m_dwFileNameType INTEGER, m_szFileName TEXT, m_dwDeviceType INTEGER DEFAULT 1, "
           "field_size INTEGER, m_szFileType TEXT, m_dwDeviceSize INTEGER DEFAULT 0, event_id "
           "INTEGER NOT NULL, m_szFileHash TEXT )";
}

std::string CDevicesLogTable::RowSql() const {
    // Closed by " )", as the other tables whose values are all quoted.
    const std::uint32_t right = row.m_bEnabled <= 2 ? row.m_bEnabled : 0;
    // A right above 2 is written as 0 before quoting, so m_bEnabled 5 is stored as '0' while 2
    // stays '2'.
    return InsertOrReplaceSql(
        TableName(), {"m_dwPid",          "m_dwVid",        "m_szSerialNo",    "m_bEnabled",
                      "m_sysTime",        "evtType",        "m_szDescription", "m_szFriendlyName",
                      "m_szProductName",  "m_szVendorName", "m_szMachineName", "m_szUserName",
                      "m_dwFileNameType", "m_szFileName",   "m_dwDeviceType",  "field_size",
                      "m_szFileType",     "m_dwDeviceSize", "event_id",        "m_szFileHash"},
        {SqlQuoteNumber(row.m_dwPid),
         SqlQuoteNumber(row.m_dwVid),
         SqlQuote(row.m_szSerialNo),
         SqlQuoteNumber(right),
         SqlQuote(row.m_sysTime),
         SqlQuoteNumber(row.evtType),
         SqlQuote(row.m_szDescription),
         SqlQuote(row.m_szFriendlyName),
         SqlQuote(row.m_szProductName),
         SqlQuote(row.m_szVendorName),
         SqlQuote(row.m_szMachineName),
         SqlQuote(row.m_szUserName),
         SqlQuoteNumber(row.m_dwFileNameType),
         SqlQuote(row.m_szFileName),
         SqlQuoteNumber(row.m_dwDeviceType),
         SqlQuoteNumber(row.field_size),
         SqlQuote(row.m_szFileType),
         SqlQuoteNumber(row.m_dwDeviceSize),
         SqlQuoteNumber(row.event_id),
         SqlQuote(row.m_szFileHash)},
        " )");
}

std::string CDevicesLogTable::AfterCreateSql() const {
    return DeviceTypeFixUp(TableName());
}

std::string CDevicesLogTable::IndexSql() const {
    // The ON clause names devices_log directly rather than through TableName. CreateOrUpgradeTable
    // runs this text only when it creates the table, not when it rebuilds a changed one.
    static constexpr const char* kIndexes[][2] = {
        {"IDX_DEVICES_LOG_EVT_TYPE", "evtType"},
        {"IDX_DEVICES_LOG_PID", "m_dwPid"},
        {"IDX_DEVICES_LOG_SERIAL_NO", "m_szSerialNo"},
        {"IDX_DEVICES_LOG_SYS_TIME", "m_sysTime"},
        {"IDX_DEVICES_LOG_VID", "m_dwVid"},
    };
    std::string sql;
    for (const auto& index : kIndexes) {
        // For the pid entry this yields "CREATE INDEX [IDX_DEVICES_LOG_PID] ON [devices_log](
        // [m_dwPid]  ASC     );\n"; the extra spaces are ignored by SQLite.
        sql.append("CREATE INDEX [").append(index[0]).append("] ON [devices_log](");
        sql.append("    [").append(index[1]).append("]  ASC ");
        sql.append("    );\n");
    }
    return sql;
}

std::string CShadowingEventsTable::TableName() const {
    return kName;
}

std::string CShadowingEventsTable::IndexSql() const {
    return {};
}

// ---- tdapps ----

namespace {
const std::initializer_list<std::string_view> kTdAppsColumns = {
    "AppName", "ExeName", "Signer", "Params", "Run", "RetValOk", "RetValFalse"};
}  // namespace

std::string CTdAppsTable::TableName() const {
    return kName;
}

std::string CTdAppsTable::CreateSql() const {
    // The key is AppName with Signer, so rows for the same application under different signers are
    // kept side by side.
    return std::string("CREATE TABLE ") + kName + " (" + "AppName CHAR[255], " +
           "ExeName CHAR[255], " + "Signer CHAR[255], " + "Params CHAR[255], " + "Run INT, " +
           "RetValOk INT, " + "RetValFalse INT, " + "PRIMARY KEY (AppName, Signer) )";
}

std::string CTdAppsTable::RowSql() const {
    return InsertOrReplaceSql(
        TableName(), kTdAppsColumns,
        {SqlQuote(AppName), SqlQuote(ExeName), SqlQuote(Signer), SqlQuote(Params),
         SqlQuoteNumber(Run), SqlQuoteNumber(RetValOk), SqlQuoteNumber(RetValFalse)},
        " )");
}

std::string CTdAppsTable::AfterCreateSql() const {
    // [LETTER] stands for the drive letter that the trusted-devices manager puts in.
    std::string sql;
    // Both default rows share AppName and differ only in Signer, so both survive under the key
    // above; Run and the two return values are written unquoted.
    for (const char* signer : {"'Kestrova Ltd.'", "'Kestrova SRL'"}) {
        sql += InsertOrReplaceSql(
            TableName(), kTdAppsColumns,
            {"'[LETTER]:\\Vaultane.exe'", "'Vaultane.exe'", signer, "'-td'", "1", "234", "100"},
            " );");
    }
    return sql;
}

std::string CTdAppsTable::IndexSql() const {
    return {};
}

// ---- tddevs ----

namespace {
const std::initializer_list<std::string_view> kTdDevsColumns = {"dwDeviceType", "dwVid", "dwPid",
                                                                "szSerialNo", "dwTrustedLevel"};

// One default trusted device: vendor id, product id and the trust level stored in dwTrustedLevel.
struct TrustedModel {
    unsigned vid;
    unsigned pid;
    unsigned level;
};

// Vendor and product ids in decimal; repeated rows replace themselves.
constexpr TrustedModel kTrustedModels[] = {
    {2284, 1286, 3}, {6028, 8194, 3},  {5118, 7719, 3},  {3804, 1041, 3},  {2278, 32768, 3},
    {7674, 7719, 4}, {4871, 355, 2},   {4871, 4471, 2},  {4871, 4457, 2},  {6483, 4097, 3},
    {2284, 1286, 3}, {5118, 7719, 3},  {2582, 12291, 2}, {7709, 20753, 3}, {7709, 20753, 3},
    {1041, 237, 3},  {4684, 16390, 4}, {7709, 20740, 3}, {7709, 4096, 3},  {7709, 8192, 3},
    {7709, 4357, 3},
};
}  // namespace

std::string CTdDevsTable::TableName() const {
    return kName;
}

std::string CTdDevsTable::CreateSql() const {
    return std::string("CREATE TABLE ") + kName + " (" + "dwDeviceType INT, " + "dwVid INT, " +
           "dwPid INT, " + "szSerialNo CHAR[255], " + "dwTrustedLevel INT, " +
           "PRIMARY KEY (dwDeviceType, dwVid, dwPid, szSerialNo) )";
}

std::string CTdDevsTable::RowSql() const {
    // Every value quoted; the statement ends "' )".
    return InsertOrReplaceSql(
        TableName(), kTdDevsColumns,
        {SqlQuoteNumber(dwDeviceType), SqlQuoteNumber(dwVid), SqlQuoteNumber(dwPid),
         SqlQuote(szSerialNo), SqlQuoteNumber(dwTrustedLevel)},
        " )");
}

// Every default row has type 1 and an empty serial, so vid and pid alone decide the key: the
// list's 21 entries hold three repeated pairs and leave 18 rows.
std::string CTdDevsTable::AfterCreateSql() const {
    std::string sql;
    bool first = true;
    for (const TrustedModel& model : kTrustedModels) {
        // Only the first row has its numbers quoted. The columns are declared INT, so SQLite's
        // integer affinity stores '1' and 1 as the same integer, and the quoted row keys like the
        // others.
        if (first) {
            sql += InsertOrReplaceSql(TableName(), kTdDevsColumns,
                                      {"'1'", SqlQuoteNumber(model.vid), SqlQuoteNumber(model.pid),
                                       "''", SqlQuoteNumber(model.level)},
                                      " );");
            first = false;
        } else {
            sql += InsertOrReplaceSql(TableName(), kTdDevsColumns,
                                      {"1", std::to_string(model.vid), std::to_string(model.pid),
                                       "''", std::to_string(model.level)},
                                      " );");
        }
    }
    return sql;
}

std::string CTdDevsTable::IndexSql() const {
    return {};
}

// ---- file_rights ----

std::string CFileRightsTable::TableName() const {
    return kName;
}

std::string CFileRightsTable::CreateSql() const {
    // Without a primary key or unique column, every RowSql for this table inserts a fresh row even
    // when item_name is already present.
    return "CREATE TABLE [file_rights] (\n"
           "    [item_type] INTEGER DEFAULT '1' NOT NULL,\n"
           "    [item_name] TEXT  NOT NULL,\n"
           "    [item_data] TEXT  NULL,\n"
           "    [access_right] INTEGER DEFAULT '1' NOT NULL\n"
           "    ) ";
}

std::string CFileRightsTable::RowSql() const {
    // item_type goes in as a bare 1 and access_right as '1', both set whatever the object holds;
    // the closing ")" follows the last value with no space.
    return InsertOrReplaceSql(TableName(), {"item_type", "item_name", "item_data", "access_right"},
                              {"1", SqlQuote(item_name), SqlQuoteAsIs(item_data), "'1'"}, ")");
}

std::string CFileRightsTable::AfterCreateSql() const {
    return {};
}

std::string CFileRightsTable::IndexSql() const {
    return {};
}

// ---- offline_passwords ----

std::string COfflinePasswordsTable::TableName() const {
    return kName;
}

std::string COfflinePasswordsTable::CreateSql() const {
    // password is the primary key, so writing an existing code again replaces its time, device
    // info and flag instead of adding a row.
    return "CREATE TABLE [offline_passwords] (\n"
           "[password] TEXT  NOT NULL PRIMARY KEY,\n"
           "[time_created] INTEGER  NOT NULL,\n"
           "[device_info] TEXT  NULL,\n"
           "[is_global] INTEGER\n"
           ")";
}

// time_created is written unquoted through to_string, so a value of 1700 appears as 1700 in the
// VALUES list.
std::string COfflinePasswordsTable::RowSql() const {
    // The code quoted, the time as a number, the device info quoted, the flag 0 or 1.
    return InsertOrReplaceSql(TableName(), {"password", "time_created", "device_info", "is_global"},
                              {SqlQuote(password), std::to_string(time_created),
                               SqlQuote(device_info), is_global ? "1" : "0"},
                              ")");
}

std::string COfflinePasswordsTable::AfterCreateSql() const {
    return {};
}

std::string COfflinePasswordsTable::IndexSql() const {
    return {};
}

// ---- event_sequence ----

std::string CEventSequenceTable::TableName() const {
    return kName;
}

std::string CEventSequenceTable::CreateSql() const {
    // seq_name is the primary key, so each name keeps exactly one row and RowSql overwrites its
    // value; for name x and value 7 it gives "INSERT OR REPLACE INTO event_sequence (seq_name,
    // seq_val ) VALUES ('x', 7)".
    return "CREATE TABLE event_sequence (\n"
           "seq_name TEXT NOT NULL PRIMARY KEY,\n"
           "seq_val INTEGER NOT NULL\n"
           ")";
}

std::string CEventSequenceTable::RowSql() const {
    return InsertOrReplaceSql(TableName(), {"seq_name", "seq_val"},
                              {SqlQuote(seq_name), std::to_string(seq_val)}, ")");
}

std::string CEventSequenceTable::AfterCreateSql() const {
    return {};
}

std::string CEventSequenceTable::IndexSql() const {
    return {};
}

void CreateOrUpgradeTables(CSQLManager& database) {
    // Each call below runs in its own transaction inside CreateOrUpgradeTable. A table whose
    // stored definition differs is dropped and recreated empty, so its default rows and indexes
    // are not written again.
    if (!database.IsOpen()) return;
    database.CreateOrUpgradeTable(CThrustedTable());
    database.CreateOrUpgradeTable(CDevicesTable());
    database.CreateOrUpgradeTable(CDevicesLogTable());
    database.CreateOrUpgradeTable(CShadowingEventsTable());
    database.CreateOrUpgradeTable(CTdAppsTable());
    database.CreateOrUpgradeTable(CTdDevsTable());
    database.CreateOrUpgradeTable(CFileRightsTable());
    database.CreateOrUpgradeTable(COfflinePasswordsTable());
    database.CreateOrUpgradeTable(CEventSequenceTable());
}
