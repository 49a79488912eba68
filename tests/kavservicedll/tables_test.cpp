/*
 * Checks the SQLite schema that the service's table classes produce and how
 * CSQLManager::CreateOrUpgradeTable applies it. The text tests compare each class's generated
 * statements against literals kept here, along with the quoting helpers and SameTableDefinition.
 * The database tests run the tables in start order on a real connection. StatementTrace records
 * every statement issued, and Query reads sqlite_master and the rows back. For each table the
 * manager reads the stored sql and opens a transaction. It then creates the table with its indexes
 * and default rows when it is absent, does nothing when the stored definition matches, or drops
 * and recreates the bare table when it differs, ending with COMMIT even when a statement fails.
 */
#include "kavservicedll/storage/Tables.h"

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include "database_test_support.h"

namespace {

using namespace dbtest;
using testing::ElementsAre;
using testing::IsEmpty;

// ---- the statements of every table, as they must be stored ----

constexpr char kThrustedCreate[] =
    "CREATE TABLE thrusted (dwDeviceType INT, dwVid INT, dwPid INT, szSerialNo TEXT, dwRight "
    "INT, use_whitelist INTEGER NULL, file_types TEXT NULL, ft_rule INTEGER, PRIMARY KEY "
    "(dwDeviceType, dwVid, dwPid, szSerialNo, file_types) )";
// Ends in " );", which SQLite does not keep, so the database tests expect Stored(kDevicesCreate).
constexpr char kDevicesCreate[] =
    "CREATE TABLE devices (m_szClass CHAR[128], m_szEnumerator CHAR[255], m_szService "
    "CHAR[255], m_Guid CHAR[255], m_szDeviceId CHAR[255], m_szHardwareID CHAR[255], "
    "m_szDescription CHAR[255], m_szFriendlyName CHAR[255], m_dwPid INT, m_dwVid INT, "
    "m_szSerialNo CHAR[255], m_szVendorName CHAR[255], m_szProductName CHAR[255], m_bEnabled "
    "INT DEFAULT 0, m_szUserDescription CHAR[255], m_Connected INT, m_dwDevInst INT, "
    "m_dwDeviceType INT DEFAULT 1, m_deviceCapacity INT DEFAULT 0, m_connectTime TEXT, "
    "m_parentBus TEXT, m_trusted INT DEFAULT 0, m_firstConnect DATETIME DEFAULT "
    "CURRENT_TIMESTAMP, PRIMARY KEY (m_dwPid, m_dwVid, m_szSerialNo, m_dwDeviceType) );";
// Shared column list: devices_log and shadowing_events are created with the same columns and
// differ only in name.
constexpr char kLogColumns[] =
    " (m_dwPid INTEGER, m_dwVid INTEGER, m_szSerialNo CHAR[255], m_bEnabled INTEGER, m_sysTime "
    "TEXT, evtType INTEGER, m_szDescription TEXT, m_szFriendlyName TEXT, m_szProductName TEXT, "
    "m_szVendorName TEXT, m_szMachineName TEXT, m_szUserName TEXT, m_dwFileNameType INTEGER, "
    "m_szFileName TEXT, m_dwDeviceType INTEGER DEFAULT 1, field_size INTEGER, m_szFileType "
    "TEXT, m_dwDeviceSize INTEGER DEFAULT 0, event_id INTEGER NOT NULL, m_szFileHash TEXT )";
const std::string kDevicesLogCreate = std::string("CREATE TABLE devices_log") + kLogColumns;
const std::string kShadowingCreate = std::string("CREATE TABLE shadowing_events") + kLogColumns;
constexpr char kTdAppsCreate[] =
    "CREATE TABLE tdapps (AppName CHAR[255], ExeName CHAR[255], Signer CHAR[255], Params "
    "CHAR[255], Run INT, RetValOk INT, RetValFalse INT, PRIMARY KEY (AppName, Signer) )";
constexpr char kTdDevsCreate[] =
    "CREATE TABLE tddevs (dwDeviceType INT, dwVid INT, dwPid INT, szSerialNo CHAR[255], "
    "dwTrustedLevel INT, PRIMARY KEY (dwDeviceType, dwVid, dwPid, szSerialNo) )";
// Its trailing space is dropped on storage, so the fresh-database test expects
// Stored(kFileRightsCreate).
constexpr char kFileRightsCreate[] =
    "CREATE TABLE [file_rights] (\n    [item_type] INTEGER DEFAULT '1' NOT NULL,\n    "
    "[item_name] TEXT  NOT NULL,\n    [item_data] TEXT  NULL,\n    [access_right] INTEGER "
    "DEFAULT '1' NOT NULL\n    ) ";
constexpr char kOfflinePasswordsCreate[] =
    "CREATE TABLE [offline_passwords] (\n[password] TEXT  NOT NULL PRIMARY KEY,\n"
    "[time_created] INTEGER  NOT NULL,\n[device_info] TEXT  NULL,\n[is_global] INTEGER\n)";
constexpr char kEventSequenceCreate[] =
    "CREATE TABLE event_sequence (\nseq_name TEXT NOT NULL PRIMARY KEY,\nseq_val INTEGER NOT "
    "NULL\n)";

// Insert prefixes end at the parenthesis that opens VALUES. Each test appends the value list it
// expects.
constexpr char kThrustedInsert[] =
    "INSERT OR REPLACE INTO thrusted (dwDeviceType, dwVid, dwPid, szSerialNo, dwRight, "
    "use_whitelist, file_types, ft_rule ) VALUES (";
constexpr char kTdAppsInsert[] =
    "INSERT OR REPLACE INTO tdapps (AppName, ExeName, Signer, Params, Run, RetValOk, "
    "RetValFalse ) VALUES (";
constexpr char kTdDevsInsert[] =
    "INSERT OR REPLACE INTO tddevs (dwDeviceType, dwVid, dwPid, szSerialNo, dwTrustedLevel ) "
    "VALUES (";

// The five devices_log indexes, each "CREATE INDEX [name] ON [devices_log](" "    [column]  ASC "
// "    );\n".
const std::pair<const char*, const char*> kIndexes[] = {
    {"IDX_DEVICES_LOG_EVT_TYPE", "evtType"},
    {"IDX_DEVICES_LOG_PID", "m_dwPid"},
    {"IDX_DEVICES_LOG_SERIAL_NO", "m_szSerialNo"},
    {"IDX_DEVICES_LOG_SYS_TIME", "m_sysTime"},
    {"IDX_DEVICES_LOG_VID", "m_dwVid"},
};
// stored=false gives the form IndexSql emits, ending in ";\n". stored=true gives the text
// sqlite_master keeps, and the trace shows that text followed by a single ";" as it was run.
std::string IndexStatement(const char* name, const char* column, bool stored) {
    std::string sql =
        std::string("CREATE INDEX [") + name + "] ON [devices_log](    [" + column + "]  ASC     )";
    return stored ? sql : sql + ";\n";
}

// The default trusted models (vendor id, product id, level), in the order of the table definition.
const std::tuple<int, int, int> kTrustedModels[] = {
    {2284, 1286, 3}, {6028, 8194, 3},  {5118, 7719, 3},  {3804, 1041, 3},  {2278, 32768, 3},
    {7674, 7719, 4}, {4871, 355, 2},   {4871, 4471, 2},  {4871, 4457, 2},  {6483, 4097, 3},
    {2284, 1286, 3}, {5118, 7719, 3},  {2582, 12291, 2}, {7709, 20753, 3}, {7709, 20753, 3},
    {1041, 237, 3},  {4684, 16390, 4}, {7709, 20740, 3}, {7709, 4096, 3},  {7709, 8192, 3},
    {7709, 4357, 3},
};

// What SQLite keeps of a CREATE statement: the text up to its closing parenthesis.
std::string Stored(std::string sql) {
    // Strips any run of trailing semicolons, spaces and newlines. Text already ending in ')' comes
    // back unchanged.
    while (!sql.empty() && (sql.back() == ';' || sql.back() == ' ' || sql.back() == '\n'))
        sql.pop_back();
    return sql;
}

// Every table, in the order of the service start (its step that creates the tables).
std::vector<std::unique_ptr<CTable>> StartTables() {
    std::vector<std::unique_ptr<CTable>> tables;
    tables.push_back(std::make_unique<CThrustedTable>());
    tables.push_back(std::make_unique<CDevicesTable>());
    tables.push_back(std::make_unique<CDevicesLogTable>());
    tables.push_back(std::make_unique<CShadowingEventsTable>());
    tables.push_back(std::make_unique<CTdAppsTable>());
    tables.push_back(std::make_unique<CTdDevsTable>());
    tables.push_back(std::make_unique<CFileRightsTable>());
    tables.push_back(std::make_unique<COfflinePasswordsTable>());
    tables.push_back(std::make_unique<CEventSequenceTable>());
    return tables;
}

// One CreateOrUpgradeTable call per table in start order, which also fixes the rowid order seen in
// sqlite_master.
void CreateOrUpgradeAll(CSQLManager& manager) {
    for (const auto& table : StartTables()) manager.CreateOrUpgradeTable(*table);
}

// Statements beginning with prefix, kept in their traced order.
std::vector<std::string> Matching(const std::vector<std::string>& statements,
                                  std::string_view prefix) {
    std::vector<std::string> found;
    std::copy_if(statements.begin(), statements.end(), std::back_inserter(found),
                 [&](const std::string& s) { return s.starts_with(prefix); });
    return found;
}

// A device with every field set. The user description holds a single quote, and m_bEnabled 0x101
// and a capacity above 32 bits show how such values are written.
DeviceRow SampleDevice() {
    DeviceRow row;
    row.m_szClass = "DiskDrive";
    row.m_szEnumerator = "USBSTOR";
    row.m_szService = "disk";
    row.m_Guid = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
    row.m_szDeviceId = "USBSTOR\\DISK&VEN_SANDISK&PROD_CRUZER&REV_1.00\\4C530001";
    row.m_szHardwareID = "USBSTOR\\DiskSanDisk_Cruzer";
    row.m_szDescription = "Disk drive";
    row.m_szFriendlyName = "SanDisk Cruzer USB Device";
    row.m_dwPid = 21863;
    row.m_dwVid = 1921;
    row.m_szSerialNo = "4C530001";
    row.m_szVendorName = "SanDisk Corp.";
    row.m_szProductName = "Cruzer Blade";
    row.m_bEnabled = 0x101;
    row.m_szUserDescription = "Bob's stick";
    row.m_Connected = 1;
    row.m_dwDevInst = 7;
    row.m_dwDeviceType = 1;
    row.m_deviceCapacity = 16008609792ull;
    row.m_connectTime = "2024-03-07 04:05:09";
    row.m_parentBus = "USB";
    row.m_trusted = 0;
    row.m_firstConnect = "2024-03-01 10:00:00";
    return row;
}

// A log row whose user and file names contain quotes and whose event_id and device size need 64
// bits.
DevicesLogRow SampleLogRow() {
    DevicesLogRow row;
    row.m_dwPid = 21863;
    row.m_dwVid = 1921;
    row.m_szSerialNo = "4C530001";
    row.m_bEnabled = 1;
    row.m_sysTime = "2024-03-07 05:05:09";
    row.evtType = 5;
    row.m_szDescription = "Disk drive";
    row.m_szFriendlyName = "SanDisk Cruzer USB Device";
    row.m_szProductName = "Cruzer Blade";
    row.m_szVendorName = "SanDisk Corp.";
    row.m_szMachineName = "DESKTOP-7K3L9Q2";
    row.m_szUserName = "O'Hara";
    row.m_dwFileNameType = 1234;
    row.m_szFileName = "E:\\Bob's notes.txt";
    row.m_dwDeviceType = 1;
    row.m_szFileType = "Text Document";
    row.m_dwDeviceSize = 16008609792ull;
    // 4294967301 is 2^32 + 5, so a 32-bit store would lose it.
    row.event_id = 4294967301ull;
    row.m_szFileHash = "d41d8cd98f00b204e9800998ecf8427e";
    // field_size comes from AccountedSize, 208 for this row, so the row statement must show '208'.
    row.field_size = row.AccountedSize();
    return row;
}

// ---- the texts ----

TEST(TableTextTest, NamesAndCreateStatementsAreThoseOfThePart) {
    const auto tables = StartTables();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"thrusted", kThrustedCreate},
        {"devices", kDevicesCreate},
        {"devices_log", kDevicesLogCreate},
        {"shadowing_events", kShadowingCreate},
        {"tdapps", kTdAppsCreate},
        {"tddevs", kTdDevsCreate},
        {"file_rights", kFileRightsCreate},
        {"offline_passwords", kOfflinePasswordsCreate},
        {"event_sequence", kEventSequenceCreate},
    };
    // The sizes are asserted first so that the indexed loop cannot run past expected.
    ASSERT_EQ(tables.size(), expected.size());
    for (size_t i = 0; i < tables.size(); ++i) {
        EXPECT_EQ(tables[i]->TableName(), expected[i].first);
        EXPECT_EQ(tables[i]->CreateSql(), expected[i].second);
    }
}

TEST(TableTextTest, OnlyDevicesLogHasIndexStatements) {
    std::string indexes;
    // The expected index text is the five statements concatenated in the order of kIndexes.
    for (const auto& [name, column] : kIndexes) indexes += IndexStatement(name, column, false);
    EXPECT_EQ(CDevicesLogTable().IndexSql(), indexes);
    const std::string first =
        "CREATE INDEX [IDX_DEVICES_LOG_EVT_TYPE] ON [devices_log](    [evtType]  ASC     );\n";
    // Spells out the first statement literally, so that an error shared by IndexStatement and the
    // class would still be caught.
    EXPECT_EQ(indexes.substr(0, first.size()), first);
    for (const auto& table : StartTables()) {
        if (table->TableName() != "devices_log") {
            EXPECT_EQ(table->IndexSql(), "") << table->TableName();
        }
    }
}

TEST(TableTextTest, AfterCreateStatements) {
    std::string thrusted;
    // Types 18, 16, 10, 16 and 20. Since 16 appears twice, the five inserts yield four rows, as
    // the default-rows test shows.
    for (const char* type : {"18", "16", "10", "16", "20"})
        thrusted +=
            std::string(kThrustedInsert) + "'" + type + "', '0', '0', '', '1', '1', '', '1' );";
    EXPECT_EQ(CThrustedTable().AfterCreateSql(), thrusted);

    // The fix-up of the three device tables sets a missing device type to 1.
    EXPECT_EQ(CDevicesTable().AfterCreateSql(),
              "UPDATE devices  SET m_dwDeviceType = 1  WHERE m_dwDeviceType isnull ");
    EXPECT_EQ(CDevicesLogTable().AfterCreateSql(),
              "UPDATE devices_log  SET m_dwDeviceType = 1  WHERE m_dwDeviceType isnull ");
    EXPECT_EQ(CShadowingEventsTable().AfterCreateSql(),
              "UPDATE shadowing_events  SET m_dwDeviceType = 1  WHERE m_dwDeviceType isnull ");

    EXPECT_EQ(CTdAppsTable().AfterCreateSql(),
              std::string(kTdAppsInsert) +
                  "'[LETTER]:\\Vaultane.exe', 'Vaultane.exe', 'Kestrova Ltd.', '-td', 1, 234, "
                  "100 );" +
                  kTdAppsInsert +
                  "'[LETTER]:\\Vaultane.exe', 'Vaultane.exe', 'Kestrova SRL', '-td', 1, 234, "
                  "100 );");

    std::string tddevs;
    bool first = true;
    // Only the first tddevs insert quotes its values. The other twenty are bare numbers, and the
    // default-rows test reads both forms back as equal rows.
    for (const auto& [vid, pid, level] : kTrustedModels) {
        const std::string v = std::to_string(vid), p = std::to_string(pid),
                          l = std::to_string(level);
        tddevs += kTdDevsInsert;
        tddevs += first ? "'1', '" + v + "', '" + p + "', '', '" + l + "' );"
                        : "1, " + v + ", " + p + ", '', " + l + " );";
        first = false;
    }
    EXPECT_EQ(CTdDevsTable().AfterCreateSql(), tddevs);
    // Pins the quoted first insert and the bare second one side by side, independent of the loop
    // above.
    EXPECT_TRUE(tddevs.starts_with(std::string(kTdDevsInsert) + "'1', '2284', '1286', '', '3' );" +
                                   kTdDevsInsert + "1, 6028, 8194, '', 3 );"));

    // The last three tables get no statements after creation.
    EXPECT_EQ(CFileRightsTable().AfterCreateSql(), "");
    EXPECT_EQ(COfflinePasswordsTable().AfterCreateSql(), "");
    EXPECT_EQ(CEventSequenceTable().AfterCreateSql(), "");
}

TEST(TableTextTest, RowStatementsQuoteAndCloseAsEachTableSays) {
    CThrustedTable thrusted;
    thrusted.dwDeviceType = 1;
    thrusted.dwVid = 1921;
    thrusted.dwPid = 21863;
    thrusted.szSerialNo = "4C53'01";
    thrusted.dwRight = 10;
    thrusted.use_whitelist = 1;
    thrusted.file_types = "doc";
    thrusted.ft_rule = 2;
    // Thrusted quotes every value, numbers included, doubles the quote in the serial number and
    // ends without a semicolon.
    EXPECT_EQ(thrusted.RowSql(), std::string(kThrustedInsert) +
                                     "'1', '1921', '21863', '4C53''01', '10', '1', 'doc', '2' )");

    // Every devices value is quoted, including the numbers, m_bEnabled 0x101 written unchanged as
    // '257', and the 64-bit capacity.
    EXPECT_EQ(
        CDevicesTable(SampleDevice()).RowSql(),
        "INSERT OR REPLACE INTO devices (m_szClass, m_szEnumerator, m_szService, m_Guid, "
        "m_szDeviceId, m_szHardwareID, m_szDescription, m_szFriendlyName, m_dwPid, m_dwVid, "
        "m_szSerialNo, m_szVendorName, m_szProductName, m_bEnabled, m_szUserDescription, "
        "m_Connected, m_dwDevInst, m_dwDeviceType, m_deviceCapacity, m_connectTime, m_parentBus, "
        "m_trusted, m_firstConnect ) VALUES ('DiskDrive', 'USBSTOR', 'disk', "
        "'{4D36E967-E325-11CE-BFC1-08002BE10318}', "
        "'USBSTOR\\DISK&VEN_SANDISK&PROD_CRUZER&REV_1.00\\4C530001', "
        "'USBSTOR\\DiskSanDisk_Cruzer', 'Disk drive', 'SanDisk Cruzer USB Device', '21863', "
        "'1921', '4C530001', 'SanDisk Corp.', 'Cruzer Blade', '257', 'Bob''s stick', '1', '7', "
        "'1', '16008609792', '2024-03-07 04:05:09', 'USB', '0', '2024-03-01 10:00:00' )");
    // The class is a device's text like the others: a quote in it must not end the literal.
    DeviceRow quoted = SampleDevice();
    quoted.m_szClass = "Odd'Class";
    EXPECT_TRUE(CDevicesTable(quoted).RowSql().find("VALUES ('Odd''Class', 'USBSTOR'") !=
                std::string::npos);

    // devices_log and shadowing_events share this column and value list. field_size shows as '208'
    // from AccountedSize, and the quotes in the user and file names are doubled.
    const std::string logValues =
        "(m_dwPid, m_dwVid, m_szSerialNo, m_bEnabled, m_sysTime, evtType, m_szDescription, "
        "m_szFriendlyName, m_szProductName, m_szVendorName, m_szMachineName, m_szUserName, "
        "m_dwFileNameType, m_szFileName, m_dwDeviceType, field_size, m_szFileType, "
        "m_dwDeviceSize, event_id, m_szFileHash ) VALUES ('21863', '1921', '4C530001', '1', "
        "'2024-03-07 05:05:09', '5', 'Disk drive', 'SanDisk Cruzer USB Device', 'Cruzer Blade', "
        "'SanDisk Corp.', 'DESKTOP-7K3L9Q2', 'O''Hara', '1234', 'E:\\Bob''s notes.txt', '1', "
        "'208', 'Text Document', '16008609792', '4294967301', "
        "'d41d8cd98f00b204e9800998ecf8427e' )";
    EXPECT_EQ(CDevicesLogTable(SampleLogRow()).RowSql(),
              "INSERT OR REPLACE INTO devices_log " + logValues);
    EXPECT_EQ(CShadowingEventsTable(SampleLogRow()).RowSql(),
              "INSERT OR REPLACE INTO shadowing_events " + logValues);
    // A right other than 0, 1 or 2 is written as 0.
    DevicesLogRow oddRight = SampleLogRow();
    oddRight.m_bEnabled = 0x101;
    EXPECT_TRUE(CDevicesLogTable(oddRight).RowSql().find("'4C530001', '0', '2024") !=
                std::string::npos);

    CTdAppsTable app;
    app.AppName = "[LETTER]:\\Vaultane.exe";
    app.ExeName = "Vaultane.exe";
    app.Signer = "Kestrova's Ltd.";
    app.Params = "-td";
    app.Run = 1;
    app.RetValOk = 234;
    app.RetValFalse = 100;
    // In a row statement the quote in the signer is doubled and Run, RetValOk and RetValFalse are
    // quoted, whereas AfterCreateSql writes those three bare.
    EXPECT_EQ(app.RowSql(), std::string(kTdAppsInsert) +
                                "'[LETTER]:\\Vaultane.exe', 'Vaultane.exe', 'Kestrova''s Ltd.', "
                                "'-td', '1', '234', '100' )");

    CTdDevsTable device;
    device.dwDeviceType = 1;
    device.dwVid = 2284;
    device.dwPid = 1286;
    device.szSerialNo = "";
    device.dwTrustedLevel = 3;
    // An empty serial number is written as ''.
    EXPECT_EQ(device.RowSql(), std::string(kTdDevsInsert) + "'1', '2284', '1286', '', '3' )");

    CFileRightsTable file;
    file.item_name = "Bob's report.docx";
    file.item_data = "0123456789abcdef0123456789abcdef";
    // item_type and access_right are written as 1 and '1' with no value set for them, and
    // item_name doubles its quote.
    EXPECT_EQ(file.RowSql(),
              "INSERT OR REPLACE INTO file_rights (item_type, item_name, item_data, access_right ) "
              "VALUES (1, 'Bob''s report.docx', '0123456789abcdef0123456789abcdef', '1')");
    file.item_data = "it's";  // not doubled
    EXPECT_TRUE(file.RowSql().ends_with(", 'it's', '1')"));

    COfflinePasswordsTable password;
    password.password = "0A1B2C3D4E";
    password.time_created = 1709784309;
    password.is_global = true;
    // Numbers stay bare, device_info comes out as '' since it is not set here, and is_global is
    // written as 1 or 0.
    EXPECT_EQ(password.RowSql(),
              "INSERT OR REPLACE INTO offline_passwords (password, time_created, device_info, "
              "is_global ) VALUES ('0A1B2C3D4E', 1709784309, '', 1)");
    password.is_global = false;
    EXPECT_TRUE(password.RowSql().ends_with("'', 0)"));

    CEventSequenceTable sequence;
    sequence.seq_name = "devices_log";
    // The largest unsigned 64-bit value is written in full and without quotes.
    sequence.seq_val = 18446744073709551615ull;
    EXPECT_EQ(sequence.RowSql(),
              "INSERT OR REPLACE INTO event_sequence (seq_name, seq_val ) VALUES ('devices_log', "
              "18446744073709551615)");
}

TEST(TableTextTest, QuotingHelpers) {
    // SqlQuote doubles each single quote and wraps the result, so the empty string becomes ''.
    // SqlQuoteAsIs only wraps, and SqlQuoteNumber wraps the decimal text, sign included.
    EXPECT_EQ(SqlQuote(""), "''");
    EXPECT_EQ(SqlQuote("it's 'x'"), "'it''s ''x'''");
    EXPECT_EQ(SqlQuoteAsIs("it's"), "'it's'");
    EXPECT_EQ(SqlQuoteNumber(18u), "'18'");
    EXPECT_EQ(SqlQuoteNumber(-1), "'-1'");
    // An empty row accounts 56. The sample adds the lengths of its serial number (8), vendor (13),
    // product (12), description (10), friendly name (25), machine (15), user (6), file name (18),
    // file type (13) and hash (32), 152 in all, giving 208. Its time is not counted.
    EXPECT_EQ(DevicesLogRow().AccountedSize(), 56u);
    EXPECT_EQ(SampleLogRow().AccountedSize(), 56u + 8 + 13 + 12 + 10 + 25 + 15 + 6 + 18 + 13 + 32);
}

TEST(TableTextTest, DefinitionsCompareOnLettersDigitsAndUnderscoreWithoutCase) {
    // Only letters, digits and underscores count, compared without case. Brackets, single quotes,
    // parentheses, commas, spaces and semicolons are ignored, so CHAR[255] matches char(255) and
    // DEFAULT '1' matches default 1.
    EXPECT_TRUE(SameTableDefinition("", ""));
    EXPECT_TRUE(SameTableDefinition(kFileRightsCreate,
                                    "create table file_rights(item_type integer default 1 not "
                                    "null, item_name text not null, item_data text null, "
                                    "access_right integer default '1' not null);"));
    EXPECT_TRUE(
        SameTableDefinition("CREATE TABLE t (a CHAR[255])", "create table [T]( A char(255) )"));
    EXPECT_TRUE(SameTableDefinition(kDevicesCreate, Stored(kDevicesCreate)));
    // A changed digit, an extra column or a renamed column makes the texts differ.
    EXPECT_FALSE(
        SameTableDefinition("CREATE TABLE t (a CHAR[255])", "CREATE TABLE t (a CHAR[256])"));
    EXPECT_FALSE(SameTableDefinition("CREATE TABLE t (a INT)", "CREATE TABLE t (a INT, b INT)"));
    EXPECT_FALSE(SameTableDefinition("CREATE TABLE t (a INT)", "CREATE TABLE t (b INT)"));
    // An empty text equals only another empty text.
    EXPECT_FALSE(SameTableDefinition(kThrustedCreate, ""));
    // Only the characters count, not where the words break.
    EXPECT_TRUE(SameTableDefinition("CREATE TABLE t (ab INT)", "CREATE TABLE t (a b INT)"));
}

// ---- on a database ----

using TablesTest = DatabaseTest;

TEST_F(TablesTest, AFreshDatabaseGetsEveryTableWithItsExactStatement) {
    CSQLManager manager(*logger);
    ASSERT_TRUE(manager.IsOpen());
    // The trace starts before the upgrade so that every statement it issues is recorded.
    StatementTrace trace(manager);

    CreateOrUpgradeAll(manager);

    // Ordered by rowid, the tables appear in creation order. Only devices and file_rights lose
    // trailing characters in storage.
    EXPECT_EQ(
        Query(manager, "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
        (Rows{{"thrusted", kThrustedCreate},
              {"devices", Stored(kDevicesCreate)},
              {"devices_log", kDevicesLogCreate},
              {"shadowing_events", kShadowingCreate},
              {"tdapps", kTdAppsCreate},
              {"tddevs", kTdDevsCreate},
              {"file_rights", Stored(kFileRightsCreate)},
              {"offline_passwords", kOfflinePasswordsCreate},
              {"event_sequence", kEventSequenceCreate}}));
    Rows indexes;
    for (const auto& [name, column] : kIndexes)
        indexes.push_back({name, "devices_log", IndexStatement(name, column, true)});
    // Indexes with NULL sql are SQLite's own primary-key indexes and are left out, which leaves
    // the five devices_log indexes.
    EXPECT_EQ(Query(manager,
                    "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' "
                    "AND sql IS NOT NULL ORDER BY rowid"),
              indexes);
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
    EXPECT_THAT(Messages("WARN"), IsEmpty());

    // Each table in one transaction, its statements in the order of the Part.
    const auto statements = trace.statements();
    // Nine tables give nine BEGIN and COMMIT pairs. Thrusted, tdapps and tddevs receive 5, 2 and
    // 21 default inserts.
    EXPECT_EQ(Matching(statements, "BEGIN").size(), 9u);
    EXPECT_EQ(Matching(statements, "COMMIT").size(), 9u);
    EXPECT_EQ(Matching(statements, "INSERT OR REPLACE INTO thrusted").size(), 5u);
    EXPECT_EQ(Matching(statements, "INSERT OR REPLACE INTO tdapps").size(), 2u);
    EXPECT_EQ(Matching(statements, "INSERT OR REPLACE INTO tddevs").size(), 21u);
    // Takes up to count statements starting at the SELECT that opens a table's upgrade. If that
    // SELECT is missing, first equals end, available is 0 and the result is empty instead of
    // reading past the end.
    const auto from = [&](std::string_view table, size_t count) {
        const std::string select =
            "SELECT sql FROM sqlite_master WHERE name='" + std::string(table) + "';";
        const auto first = std::find(statements.begin(), statements.end(), select);
        const size_t available = static_cast<size_t>(statements.end() - first);
        return std::vector<std::string>(first, first + std::min(count, available));
    };
    // For devices_log the sequence is the lookup, BEGIN, the create text, the five indexes each
    // run with a single ';', the fix-up, then COMMIT.
    const std::vector<std::string> devicesLog = from("devices_log", 10);
    EXPECT_THAT(devicesLog,
                ElementsAre("SELECT sql FROM sqlite_master WHERE name='devices_log';", "BEGIN",
                            kDevicesLogCreate,
                            IndexStatement(kIndexes[0].first, kIndexes[0].second, true) + ";",
                            IndexStatement(kIndexes[1].first, kIndexes[1].second, true) + ";",
                            IndexStatement(kIndexes[2].first, kIndexes[2].second, true) + ";",
                            IndexStatement(kIndexes[3].first, kIndexes[3].second, true) + ";",
                            IndexStatement(kIndexes[4].first, kIndexes[4].second, true) + ";",
                            "UPDATE devices_log  SET m_dwDeviceType = 1  WHERE m_dwDeviceType "
                            "isnull ",
                            "COMMIT"));
    const std::vector<std::string> shadowing = from("shadowing_events", 5);
    EXPECT_THAT(shadowing,
                ElementsAre("SELECT sql FROM sqlite_master WHERE name='shadowing_events';", "BEGIN",
                            kShadowingCreate,
                            "UPDATE shadowing_events  SET m_dwDeviceType = 1  WHERE "
                            "m_dwDeviceType isnull ",
                            "COMMIT"));
}

TEST_F(TablesTest, AFreshDatabaseGetsTheDefaultRows) {
    CSQLManager manager(*logger);
    CreateOrUpgradeAll(manager);

    // Five inserts, the fourth repeating the second: four rights, stored as numbers.
    EXPECT_EQ(Query(manager,
                    "SELECT dwDeviceType, dwVid, dwPid, szSerialNo, dwRight, "
                    "use_whitelist, file_types, ft_rule, typeof(dwDeviceType) FROM "
                    "thrusted ORDER BY dwDeviceType"),
              (Rows{{"10", "0", "0", "", "1", "1", "", "1", "integer"},
                    {"16", "0", "0", "", "1", "1", "", "1", "integer"},
                    {"18", "0", "0", "", "1", "1", "", "1", "integer"},
                    {"20", "0", "0", "", "1", "1", "", "1", "integer"}}));

    // Ordered by signer so that the two default apps come out in a fixed order.
    EXPECT_EQ(Query(manager, "SELECT * FROM tdapps ORDER BY Signer"),
              (Rows{{"[LETTER]:\\Vaultane.exe", "Vaultane.exe", "Kestrova Ltd.", "-td", "1", "234",
                     "100"},
                    {"[LETTER]:\\Vaultane.exe", "Vaultane.exe", "Kestrova SRL", "-td", "1", "234",
                     "100"}}));

    // Three of the 21 default models repeat a key, so 18 distinct rows are stored. Comparing as
    // sets ignores the order they come back in.
    std::set<std::vector<std::string>> models;
    for (const auto& [vid, pid, level] : kTrustedModels)
        models.insert({"1", std::to_string(vid), std::to_string(pid), "", std::to_string(level)});
    const Rows stored = Query(manager, "SELECT * FROM tddevs");
    EXPECT_EQ(stored.size(), 18u);
    EXPECT_EQ(std::set<std::vector<std::string>>(stored.begin(), stored.end()), models);

    // These tables start with no rows: they have no default inserts, or only the device-type
    // fix-up.
    for (const char* empty : {"devices", "devices_log", "shadowing_events", "file_rights",
                              "offline_passwords", "event_sequence"})
        EXPECT_EQ(Query(manager, std::string("SELECT COUNT(*) FROM ") + empty), Rows{{"0"}})
            << empty;
}

TEST_F(TablesTest, ASecondUpgradeChangesNothingAndKeepsTheRows) {
    CSQLManager manager(*logger);
    CreateOrUpgradeAll(manager);
    // One extra right (type 1, vendor 1921) on top of the four defaults gives 5 rows. Deleting the
    // model with vendor 2284, stored once, leaves 17 of 18.
    CThrustedTable right;
    right.dwDeviceType = 1;
    right.dwVid = 1921;
    right.dwRight = 0;
    ASSERT_TRUE(manager.ExecQuery(right.RowSql(), 3));
    ASSERT_TRUE(manager.ExecQuery(CDevicesTable(SampleDevice()).RowSql(), 3));
    ASSERT_TRUE(manager.ExecQuery(CDevicesLogTable(SampleLogRow()).RowSql(), 3));
    ASSERT_TRUE(manager.ExecQuery("DELETE FROM tddevs WHERE dwVid = 2284;", 3));
    const Rows before = Query(manager, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");

    // Every stored definition now matches, so the second pass only looks each table up and opens
    // and closes a transaction.
    StatementTrace trace(manager);
    CreateOrUpgradeAll(manager);

    std::vector<std::string> expected;
    for (const auto& table : StartTables()) {
        expected.push_back("SELECT sql FROM sqlite_master WHERE name='" + table->TableName() +
                           "';");
        expected.push_back("BEGIN");
        expected.push_back("COMMIT");
    }
    EXPECT_EQ(trace.statements(), expected);
    EXPECT_EQ(Query(manager, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), before);
    // The counts prove that no default row was inserted again: thrusted keeps 5 and the deleted
    // tddevs row stays gone.
    EXPECT_EQ(Query(manager, "SELECT COUNT(*) FROM thrusted"), Rows{{"5"}});
    EXPECT_EQ(Query(manager, "SELECT COUNT(*) FROM tddevs"), Rows{{"17"}});
    EXPECT_EQ(Query(manager, "SELECT m_szUserDescription FROM devices"), Rows{{"Bob's stick"}});
    EXPECT_EQ(Query(manager, "SELECT m_szUserName FROM devices_log"), Rows{{"O'Hara"}});
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
}

TEST_F(TablesTest, AStoredDefinitionDifferingOnlyInSpacingBracketsOrCaseIsKept) {
    CSQLManager manager(*logger);
    // Differs from the class's text only in case, whitespace, line breaks, brackets and double
    // quotes, so SameTableDefinition accepts it.
    const std::string variant =
        "create table thrusted\n(\n  [DWDEVICETYPE] int,[dwvid] Int,\"dwPid\" INT,"
        "szserialno text ,dwRight int,use_whitelist integer null,file_types text null, "
        "ft_rule integer,\n  primary key([dwDeviceType],[dwVid],[dwPid],[szSerialNo],"
        "[file_types]))";
    ASSERT_TRUE(manager.ExecQuery(variant + ";", 3));
    ASSERT_TRUE(manager.ExecQuery("INSERT INTO thrusted VALUES (1, 2, 3, 'x', 0, 0, '', 1);", 3));
    const std::string stored = manager.GetTableSql("thrusted");
    ASSERT_FALSE(stored.empty());

    StatementTrace trace(manager);
    manager.CreateOrUpgradeTable(CThrustedTable());

    EXPECT_THAT(
        trace.statements(),
        ElementsAre("SELECT sql FROM sqlite_master WHERE name='thrusted';", "BEGIN", "COMMIT"));
    // The variant text stays in sqlite_master as written and is not replaced by the class's own.
    EXPECT_EQ(manager.GetTableSql("thrusted"), stored);
    // The row is kept and no default right was added.
    EXPECT_EQ(Query(manager, "SELECT dwDeviceType, szSerialNo FROM thrusted"), (Rows{{"1", "x"}}));
}

TEST_F(TablesTest, ADevicesTableWithoutMTrustedIsRebuiltEmptyWithoutTheFixUp) {
    CSQLManager manager(*logger);
    std::string old = kDevicesCreate;
    const std::string column = " m_trusted INT DEFAULT 0,";
    // Removes the m_trusted column and its comma, leaving a definition that differs from the
    // class's.
    old.erase(old.find(column), column.size());
    ASSERT_TRUE(manager.ExecQuery(old, 3));
    ASSERT_TRUE(
        manager.ExecQuery("INSERT INTO devices (m_dwPid, m_dwVid, m_szSerialNo, "
                          "m_dwDeviceType) VALUES (1, 2, 'old', NULL);",
                          3));

    StatementTrace trace(manager);
    manager.CreateOrUpgradeTable(CDevicesTable());

    // A differing definition is dropped and recreated inside one transaction. The old row is lost
    // and the m_dwDeviceType fix-up is not run.
    EXPECT_THAT(trace.statements(),
                ElementsAre("SELECT sql FROM sqlite_master WHERE name='devices';", "BEGIN",
                            "DROP TABLE devices;", kDevicesCreate, "COMMIT"));
    // The create ran with its ';', which SQLite does not keep.
    EXPECT_EQ(manager.GetTableSql("devices"), Stored(kDevicesCreate));
    EXPECT_EQ(Query(manager, "SELECT COUNT(*) FROM devices"), Rows{{"0"}});
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
}

TEST_F(TablesTest, ARebuiltDevicesLogGetsNoIndexes) {
    CSQLManager manager(*logger);
    // A devices_log with other columns. After the rebuild the table has the class's text but none
    // of the five indexes.
    ASSERT_TRUE(manager.ExecQuery("CREATE TABLE devices_log (m_dwPid INTEGER, event_id INTEGER);"));

    manager.CreateOrUpgradeTable(CDevicesLogTable());

    EXPECT_EQ(manager.GetTableSql("devices_log"), kDevicesLogCreate);
    EXPECT_EQ(Query(manager, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"),
              Rows{{"0"}});
}

TEST_F(TablesTest, AFailingStatementIsLoggedAndTheTransactionStillCommitted) {
    CSQLManager manager(*logger);
    // An index of the same name already there: the index text fails, the rest goes on.
    ASSERT_TRUE(
        manager.ExecQuery("CREATE TABLE other (evtType INTEGER);"
                          "CREATE INDEX [IDX_DEVICES_LOG_EVT_TYPE] ON other(evtType);"));
    StatementTrace trace(manager);

    manager.CreateOrUpgradeTable(CDevicesLogTable());

    const auto errors = Messages("ERROR");
    // Exactly one error is logged: the failing index, with SQLite's code 1 and the statement.
    // Later statements such as the fix-up still run, and the transaction still commits.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(
        errors[0].starts_with("Error: 1 executing query: CREATE INDEX [IDX_DEVICES_LOG_EVT_TYPE]"))
        << errors[0];
    const auto statements = trace.statements();
    ASSERT_FALSE(statements.empty());
    EXPECT_EQ(statements.back(), "COMMIT");
    EXPECT_EQ(Matching(statements, "UPDATE devices_log").size(), 1u);
    EXPECT_EQ(manager.GetTableSql("devices_log"), kDevicesLogCreate);
}

TEST_F(TablesTest, AQuoteInsideATextValueRoundTrips) {
    CSQLManager manager(*logger);
    CreateOrUpgradeAll(manager);

    CThrustedTable right;
    right.dwDeviceType = 1;
    right.dwVid = 1921;
    right.dwPid = 21863;
    // Holds single quotes, double quotes and an already doubled pair. RowSql doubles each single
    // quote, so the value reads back exactly.
    right.szSerialNo = "O'Neil's \"key\" ''";
    right.dwRight = 10;
    right.file_types = "it's";
    ASSERT_TRUE(manager.ExecQuery(right.RowSql(), 3));
    EXPECT_EQ(Query(manager, "SELECT szSerialNo, file_types FROM thrusted WHERE dwVid = 1921"),
              (Rows{{"O'Neil's \"key\" ''", "it's"}}));

    // Written again with the same key: replaced, not added.
    right.dwRight = 0;
    ASSERT_TRUE(manager.ExecQuery(right.RowSql(), 3));
    EXPECT_EQ(Query(manager, "SELECT dwRight FROM thrusted WHERE dwVid = 1921"), Rows{{"0"}});

    // Shadowing rows keep quoted text and 64-bit numbers intact through a round trip.
    ASSERT_TRUE(manager.ExecQuery(CShadowingEventsTable(SampleLogRow()).RowSql(), 3));
    EXPECT_EQ(Query(manager,
                    "SELECT m_szUserName, m_szFileName, event_id, m_dwDeviceSize FROM "
                    "shadowing_events"),
              (Rows{{"O'Hara", "E:\\Bob's notes.txt", "4294967301", "16008609792"}}));

    CFileRightsTable file;
    file.item_name = "Bob's report.docx";
    file.item_data = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(manager.ExecQuery(file.RowSql(), 3));
    // The row reads back with both item_type and access_right equal to 1.
    EXPECT_EQ(Query(manager, "SELECT * FROM file_rights"),
              (Rows{{"1", "Bob's report.docx", "0123456789abcdef0123456789abcdef", "1"}}));

    COfflinePasswordsTable password;
    password.password = "0A1B2C3D4E";
    password.time_created = 1709784309;
    ASSERT_TRUE(manager.ExecQuery(password.RowSql(), 3));
    // is_global is left unset here and reads back 0, and device_info reads back empty.
    EXPECT_EQ(Query(manager, "SELECT * FROM offline_passwords"),
              (Rows{{"0A1B2C3D4E", "1709784309", "", "0"}}));

    CEventSequenceTable sequence;
    sequence.seq_name = "devices_log";
    sequence.seq_val = 41;
    ASSERT_TRUE(manager.ExecQuery(sequence.RowSql(), 3));
    EXPECT_EQ(Query(manager, "SELECT * FROM event_sequence"), (Rows{{"devices_log", "41"}}));
    EXPECT_THAT(Messages("ERROR"), IsEmpty());
}

}  // namespace
