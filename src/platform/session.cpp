/*
 * Serves session and computer-name queries. Sessions come from the model's session table, and the
 * NetBIOS name comes from the ComputerName registry value. Each query reads the table afresh;
 * nothing is cached between calls.
 */
#include "platform/session.h"

#include <algorithm>

#include "platform/model/model.h"
#include "platform/model/model_tables.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace plat::session {

namespace {

constexpr char16_t kComputerNameKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

// Reads every session and picks the one with the given id. An unknown id is ERROR_FILE_NOT_FOUND,
// which both query functions pass on unchanged.
WinError FindSession(DWORD sessionId, model::SessionRow& found) {
    return model::WithDb(false, [&](sqlite3* db) {
        std::vector<model::SessionRow> rows;
        if (const WinError e = model::ReadSessions(db, rows)) return e;
        const auto it = std::find_if(rows.begin(), rows.end(),
                                     [&](const auto& row) { return row.id == sessionId; });
        if (it == rows.end()) return ERROR_FILE_NOT_FOUND;
        found = *it;
        return ERROR_SUCCESS;
    });
}

}  // namespace

WinError EnumerateSessions(std::vector<SessionInfo>& sessions) {
    sessions.clear();
    std::vector<model::SessionRow> rows;
    if (const WinError e =
            model::WithDb(false, [&](sqlite3* db) { return model::ReadSessions(db, rows); }))
        return e;
    // The stored state number is cast to ConnectState without checking that it is one of the named
    // states.
    for (const model::SessionRow& row : rows)
        sessions.push_back(
            {row.id, text::ToUtf16(row.winStation), static_cast<ConnectState>(row.state)});
    return ERROR_SUCCESS;
}

// The session is matched by its station name, not by an id. The first "Console" in table order
// wins.
DWORD ActiveConsoleSessionId() {
    std::vector<SessionInfo> sessions;
    // A failure to read the model is reported the same way as no console session, 0xFFFFFFFF.
    if (EnumerateSessions(sessions) != ERROR_SUCCESS) return 0xFFFFFFFF;
    for (const SessionInfo& session : sessions)
        if (session.winStationName == u"Console") return session.sessionId;
    return 0xFFFFFFFF;
}

WinError QueryClientProtocolType(DWORD sessionId, std::uint16_t& protocol) {
    model::SessionRow row;
    if (const WinError e = FindSession(sessionId, row)) return e;
    protocol = static_cast<std::uint16_t>(row.protocol);
    return ERROR_SUCCESS;
}

WinError QueryUserName(DWORD sessionId, std::u16string& user) {
    model::SessionRow row;
    if (const WinError e = FindSession(sessionId, row)) return e;
    user = text::ToUtf16(row.user);
    return ERROR_SUCCESS;
}

WinError GetComputerNameNetBios(char16_t* buffer, DWORD& capacity) {
    reg::Key key;
    if (const WinError e = reg::Key::Open(reg::Hive::LocalMachine, kComputerNameKey, key)) return e;
    reg::Value value;
    if (const WinError e = key.QueryValue(u"ComputerName", value)) return e;
    // Only REG_SZ is accepted; an expandable string is treated as invalid data.
    if (value.type != reg::REG_SZ) return ERROR_INVALID_DATA;
    const std::u16string name = reg::StringFromData(value.data);
    // For a four-character name, needed is 5. A capacity of 3, or a null buffer, gives
    // ERROR_MORE_DATA with capacity 5. A capacity of 5 writes the name and terminator and sets
    // capacity to 4.
    const DWORD needed = static_cast<DWORD>(name.size()) + 1;
    if (!buffer || capacity < needed) {
        capacity = needed;
        return ERROR_MORE_DATA;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = u'\0';
    capacity = needed - 1;
    return ERROR_SUCCESS;
}

}  // namespace plat::session
