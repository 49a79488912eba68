// The model's session and network adapter tables, row by row: read by the session and net
// functions, written by machine init and by the model's changers (the wardline tool, tests).
// Every function works on a connection the caller holds through model::WithDb, so that a read
// and a change of it make one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win_types.h"

struct sqlite3;

namespace plat::model {

struct SessionRow {
    DWORD id = 0;
    std::string winStation;  // "Console", "Services", "RDP-Tcp#0"
    DWORD state = 0;         // session::ConnectState
    DWORD protocol = 0;      // WTSClientProtocolType: 0 console, 2 RDP
    std::string user;        // empty while nobody is logged on
};

struct AdapterRow {
    std::string name;          // "{GUID}", also the key under the network class's Connection keys
    std::string friendlyName;  // the connection's name, "Ethernet", "Wi-Fi"
    std::string description;
    std::vector<std::uint8_t> mac;
    DWORD ifIndex = 0;
    DWORD ifType = 0;               // net::IF_TYPE_*
    DWORD operStatus = 0;           // net::IF_OPER_STATUS_UP or net::IF_OPER_STATUS_DOWN
    std::vector<std::string> ipv4;  // configured addresses, dotted
    std::string pnpInstanceId;
};

// Sessions by id.
WinError ReadSessions(sqlite3* db, std::vector<SessionRow>& rows);
// Inserts the session or replaces the one with its id.
WinError PutSession(sqlite3* db, const SessionRow& row);

// Adapters by interface index, the order the system lists them in.
WinError ReadAdapters(sqlite3* db, std::vector<AdapterRow>& rows);
// Inserts the adapter or replaces the one with its name.
WinError PutAdapter(sqlite3* db, const AdapterRow& row);

// The same reads and changes, each in a transaction of its own, for the model's changers
// outside the store (the wardline tool). A change function sees every row and edits in place;
// what it returns decides: non-zero rolls the whole change back.
WinError ReadSessionsAndAdapters(std::vector<SessionRow>& sessions,
                                 std::vector<AdapterRow>& adapters);
WinError ChangeSessions(const std::function<WinError(std::vector<SessionRow>&)>& change);
WinError ChangeAdapters(const std::function<WinError(std::vector<AdapterRow>&)>& change);

}  // namespace plat::model
