// The tables of the service database, one class each, with the exact statements of the
// schemas: thrusted, devices, devices_log, shadowing_events, tdapps, tddevs, file_rights,
// offline_passwords and event_sequence. Each class holds the values of one row in members
// named after the table's columns.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kavservicedll/storage/Table.h"

// thrusted: the rights list.
class CThrustedTable : public CTable {
public:
    static constexpr char kName[] = "thrusted";

    std::int32_t dwDeviceType = 0;  // signed, as the rights list reads it back
    std::uint32_t dwVid = 0;
    std::uint32_t dwPid = 0;
    std::string szSerialNo;
    std::int32_t dwRight = 0;  // signed right code
    std::uint32_t use_whitelist = 0;
    std::string file_types;
    std::uint32_t ft_rule = 1;

    std::string TableName() const override;
    std::string CreateSql() const override;
    std::string RowSql() const override;
    // The default rights, five statements (the fourth repeats the second).
    std::string AfterCreateSql() const override;
    std::string IndexSql() const override;
};

// The 23 values of a `devices` row, in the column order of the table. The device object
// fills them.
struct DeviceRow {
    std::string m_szClass;
    std::string m_szEnumerator;
    std::string m_szService;
    std::string m_Guid;  // registry form, "{...}"
    std::string m_szDeviceId;
    std::string m_szHardwareID;
    std::string m_szDescription;
    std::string m_szFriendlyName;
    std::uint32_t m_dwPid = 0;
    std::uint32_t m_dwVid = 0;
    std::string m_szSerialNo;
    std::string m_szVendorName;
    std::string m_szProductName;
    std::uint32_t m_bEnabled = 0;  // the RightWord
    std::string m_szUserDescription;
    std::uint32_t m_Connected = 0;
    std::uint32_t m_dwDevInst = 0;
    std::uint32_t m_dwDeviceType = 1;
    std::uint64_t m_deviceCapacity = 0;
    std::string m_connectTime;  // time text
    std::string m_parentBus;
    std::uint32_t m_trusted = 0;
    std::string m_firstConnect;  // time text
};

// devices: the device list.
class CDevicesTable : public CTable {
public:
    static constexpr char kName[] = "devices";

    CDevicesTable() = default;
    explicit CDevicesTable(DeviceRow values) : row(std::move(values)) {}

    DeviceRow row;

    std::string TableName() const override;
    std::string CreateSql() const override;
    std::string RowSql() const override;
    // Gives rows without a device type the type 1.
    std::string AfterCreateSql() const override;
    std::string IndexSql() const override;
};

// The 20 values of a `devices_log` row, in the column order of the table.
struct DevicesLogRow {
    std::uint32_t m_dwPid = 0;
    std::uint32_t m_dwVid = 0;
    std::string m_szSerialNo;
    std::uint32_t m_bEnabled = 0;  // 0, 1 or 2; any other value is written as 0
    std::string m_sysTime;         // YYYY-MM-DD HH:MM:SS
    std::uint32_t evtType = 0;
    std::string m_szDescription;
    std::string m_szFriendlyName;
    std::string m_szProductName;
    std::string m_szVendorName;
    std::string m_szMachineName;
    std::string m_szUserName;
    std::uint32_t m_dwFileNameType = 0;
    std::string m_szFileName;
    std::uint32_t m_dwDeviceType = 1;
    std::uint32_t field_size = 0;
    std::string m_szFileType;
    std::uint64_t m_dwDeviceSize = 0;
    std::uint64_t event_id = 0;
    std::string m_szFileHash;

    // The row's accounted size: the byte lengths of its ten texts (serial number, vendor,
    // product, description, friendly name, machine, user, file name, file type, file hash)
    // plus 56. The owner stores it in field_size.
    std::uint32_t AccountedSize() const;
};

// devices_log: the device and file event log.
class CDevicesLogTable : public CTable {
public:
    static constexpr char kName[] = "devices_log";

    CDevicesLogTable() = default;
    explicit CDevicesLogTable(DevicesLogRow values) : row(std::move(values)) {}

    DevicesLogRow row;

    std::string TableName() const override;
    std::string CreateSql() const override;
    std::string RowSql() const override;
    // Gives rows without a device type the type 1.
    std::string AfterCreateSql() const override;
    // The five indexes, which name devices_log literally.
    std::string IndexSql() const override;
};

// shadowing_events: the shadow-copy events, devices_log's statements under another
// name and without its indexes.
class CShadowingEventsTable : public CDevicesLogTable {
public:
    static constexpr char kName[] = "shadowing_events";

    using CDevicesLogTable::CDevicesLogTable;

    std::string TableName() const override;
    std::string IndexSql() const override;
};

// tdapps: the trusted applications.
class CTdAppsTable : public CTable {
public:
    static constexpr char kName[] = "tdapps";

    std::string AppName;
    std::string ExeName;
    std::string Signer;
    std::string Params;
    std::uint32_t Run = 0;
    std::uint32_t RetValOk = 0;
    std::uint32_t RetValFalse = 0;

    std::string TableName() const override;
    std::string CreateSql() const override;
    std::string RowSql() const override;
    // The companion application under its two signer names.
    std::string AfterCreateSql() const override;
    std::string IndexSql() const override;
};

// tddevs: the trusted device models.
class CTdDevsTable : public CTable {
public:
    static constexpr char kName[] = "tddevs";

    std::uint32_t dwDeviceType = 0;
    std::uint32_t dwVid = 0;
    std::uint32_t dwPid = 0;
    std::string szSerialNo;
    std::uint32_t dwTrustedLevel = 0;

    std::string TableName() const override;
    std::string CreateSql() const override;
    std::string RowSql() const override;
    // The default trusted models: the first row with quoted values, the rest unquoted.
    std::string AfterCreateSql() const override;
    std::string IndexSql() const override;
};

// file_rights: the file white list. Rows written through RowSql always have item
// type 1 and access right 1, so only the name and the data are held.
class CFileRightsTable : public CTable {
public:
    static constexpr char kName[] = "file_rights";

    std::string item_name;
    std::string item_data;  // written between quotes as it is (a digest has none)

    std::string TableName() const override;
    std::string CreateSql() const override;
    std::string RowSql() const override;
    std::string AfterCreateSql() const override;
    std::string IndexSql() const override;
};

// offline_passwords: the accepted offline temporary passwords.
class COfflinePasswordsTable : public CTable {
public:
    static constexpr char kName[] = "offline_passwords";

    std::string password;
    std::int64_t time_created = 0;  // seconds since 1970
    std::string device_info;        // always empty
    bool is_global = false;

    std::string TableName() const override;
    std::string CreateSql() const override;
    std::string RowSql() const override;
    std::string AfterCreateSql() const override;
    std::string IndexSql() const override;
};

// event_sequence: event numbering.
class CEventSequenceTable : public CTable {
public:
    static constexpr char kName[] = "event_sequence";

    std::string seq_name;
    std::uint64_t seq_val = 0;

    std::string TableName() const override;
    std::string CreateSql() const override;
    std::string RowSql() const override;
    std::string AfterCreateSql() const override;
    std::string IndexSql() const override;
};

class CSQLManager;

// Brings every table above to its defined form, in their fixed order; nothing when the
// database did not open.
void CreateOrUpgradeTables(CSQLManager& database);
