/*
 * Both public functions read the model's adapter rows through ReadRows and reshape them:
 * GetInterfaces into GetIfTable rows with the status code remapped, GetAdapters into
 * GetAdaptersInfo entries that take over the rows' strings. Each clears its output before reading,
 * so on a read error the caller gets an empty vector along with the error.
 */
#include "platform/net.h"

#include "platform/model/model.h"
#include "platform/model/model_tables.h"
#include "platform/text.h"

namespace plat::net {

namespace {

constexpr char kNoAddress[] = "0.0.0.0";

WinError ReadRows(std::vector<model::AdapterRow>& rows) {
    return model::WithDb(false, [&](sqlite3* db) { return model::ReadAdapters(db, rows); });
}

}  // namespace

WinError GetInterfaces(std::vector<InterfaceRow>& rows) {
    rows.clear();
    std::vector<model::AdapterRow> adapters;
    if (const WinError e = ReadRows(adapters)) return e;
    for (const model::AdapterRow& adapter : adapters) {
        // The two status sets differ. IF_OPER_STATUS_UP (1) becomes MIB_IF_OPER_STATUS_OPERATIONAL
        // (5), and any other value, down (2) included, becomes MIB_IF_OPER_STATUS_DISCONNECTED
        // (2).
        const DWORD status = adapter.operStatus == IF_OPER_STATUS_UP
                                 ? MIB_IF_OPER_STATUS_OPERATIONAL
                                 : MIB_IF_OPER_STATUS_DISCONNECTED;
        rows.push_back(
            {adapter.ifIndex, adapter.ifType, status, text::ToUtf16(adapter.description)});
    }
    return ERROR_SUCCESS;
}

WinError GetAdapters(std::vector<AdapterInfo>& adapters) {
    adapters.clear();
    std::vector<model::AdapterRow> rows;
    if (const WinError e = ReadRows(rows)) return e;
    // The rows are a local copy, so their strings and MAC bytes are moved out instead of copied.
    for (model::AdapterRow& row : rows) {
        AdapterInfo info;
        info.adapterName = std::move(row.name);
        info.description = std::move(row.description);
        info.address = std::move(row.mac);
        info.index = row.ifIndex;
        info.type = row.ifType;
        // A disconnected adapter has lost its lease: the system reports no address for it.
        if (row.operStatus == IF_OPER_STATUS_UP && !row.ipv4.empty())
            info.ipAddresses = std::move(row.ipv4);
        else
            info.ipAddresses = {kNoAddress};
        adapters.push_back(std::move(info));
    }
    return ERROR_SUCCESS;
}

}  // namespace plat::net
