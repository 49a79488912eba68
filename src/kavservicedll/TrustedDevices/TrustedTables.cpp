/*
 * Reads the tddevs and tdapps tables in full with a SELECT * and a per-row callback. The callback
 * picks columns by name and appends one row struct per result row. Missing or NULL columns take
 * per-column defaults, and a failed read leaves the vector empty.
 */
#include "kavservicedll/TrustedDevices/TrustedTables.h"

#include <cstdlib>
#include <cstring>

#include "kavservicedll/storage/SQLManager.h"

namespace {

// A column's text by name; null when the row has no such column or holds NULL there.
const char* Column(int columns, char** texts, char** names, const char* name) {
    // The first column with that exact name wins.
    for (int i = 0; i < columns; ++i)
        if (std::strcmp(names[i], name) == 0) return texts[i];
    return nullptr;
}

std::uint32_t Number(const char* text, std::uint32_t whenNull) {
    // Parsed as decimal; text without leading digits gives 0, while only a NULL gives whenNull.
    return text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : whenNull;
}

std::string Text(const char* text) {
    return text ? text : "";
}

int AddModel(void* context, int columns, char** texts, char** names) {
    TrustedModelRow row;
    row.deviceType = Number(Column(columns, texts, names, "dwDeviceType"), 0);
    row.vid = Number(Column(columns, texts, names, "dwVid"), 0);
    row.pid = Number(Column(columns, texts, names, "dwPid"), 0);
    row.serial = Text(Column(columns, texts, names, "szSerialNo"));
    row.level = Number(Column(columns, texts, names, "dwTrustedLevel"), 0);
    static_cast<std::vector<TrustedModelRow>*>(context)->push_back(std::move(row));
    return 0;
}

int AddApp(void* context, int columns, char** texts, char** names) {
    TrustedAppRow row;
    row.appName = Text(Column(columns, texts, names, "AppName"));
    row.exeName = Text(Column(columns, texts, names, "ExeName"));
    row.signer = Text(Column(columns, texts, names, "Signer"));
    row.params = Text(Column(columns, texts, names, "Params"));
    // A NULL Run defaults to 121, which is non-zero, so such a row hands its path on when it
    // matches; a NULL RetValFalse defaults to 1.
    row.run = Number(Column(columns, texts, names, "Run"), 121);
    row.retValOk = Number(Column(columns, texts, names, "RetValOk"), 0);
    row.retValFalse = Number(Column(columns, texts, names, "RetValFalse"), 1);
    static_cast<std::vector<TrustedAppRow>*>(context)->push_back(std::move(row));
    return 0;
}

// A failed read leaves nothing half-read behind: the table counts as empty.
template <typename Row>
bool ReadAll(CSQLManager& database, const char* table, CSQLManager::RowCallback add,
             std::vector<Row>& rows) {
    // Cleared first so rows from an earlier read never mix in.
    rows.clear();
    if (database.ExecWithCallback(std::string("SELECT * FROM ") + table, add, &rows)) return true;
    rows.clear();
    return false;
}

}  // namespace

bool ReadTrustedModels(CSQLManager& database, std::vector<TrustedModelRow>& rows) {
    return ReadAll(database, "tddevs", &AddModel, rows);
}

bool ReadTrustedApps(CSQLManager& database, std::vector<TrustedAppRow>& rows) {
    return ReadAll(database, "tdapps", &AddApp, rows);
}
