// Terminal Services sessions and the computer's name, from the workstation model.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

namespace plat::session {

enum ConnectState : DWORD { WTSActive = 0, WTSConnected = 1, WTSDisconnected = 4, WTSListen = 6 };

struct SessionInfo {
    DWORD sessionId = 0;
    std::u16string winStationName;  // "Console", "RDP-Tcp#0", "Services"
    ConnectState state = WTSDisconnected;
};

// WTSEnumerateSessions of this computer.
WinError EnumerateSessions(std::vector<SessionInfo>& sessions);
// WTSGetActiveConsoleSessionId: the session attached to the physical console ("Console"), or
// 0xFFFFFFFF when none is (or the model cannot be read).
DWORD ActiveConsoleSessionId();
// WTSClientProtocolType: 0 console, 2 RDP. A session that does not exist gives
// ERROR_FILE_NOT_FOUND, here and in QueryUserName.
WinError QueryClientProtocolType(DWORD sessionId, std::uint16_t& protocol);
// WTSUserName: empty when nobody is logged on to the session.
WinError QueryUserName(DWORD sessionId, std::u16string& user);

// GetComputerNameEx(ComputerNameNetBIOS). `capacity` is the buffer's size in characters; on
// success it becomes the name's length and the name is written with its terminator. When the
// buffer is too small: ERROR_MORE_DATA with `capacity` set to the size needed, the terminator
// included, as Windows reports it.
WinError GetComputerNameNetBios(char16_t* buffer, DWORD& capacity);

}  // namespace plat::session
