// Broadcasts of the workstation: what Windows sends to windows that registered for device
// interface and session notifications. The model's changers (the wardline tool, the device
// simulator) send them; every process that listens gets a copy through its socket in notify/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/win_types.h"

namespace plat::notify {

// WM_DEVICECHANGE event codes.
inline constexpr DWORD DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
// Broadcast header device types.
inline constexpr DWORD DBT_DEVTYP_VOLUME = 0x00000002;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;
// WM_WTSSESSION_CHANGE event codes.
inline constexpr DWORD WTS_SESSION_LOGON = 0x5;
inline constexpr DWORD WTS_SESSION_LOGOFF = 0x6;

enum class Kind : std::uint32_t { DeviceChange = 1, SessionChange = 2 };

struct Broadcast {
    Kind kind = Kind::DeviceChange;
    DWORD event = 0;                     // DBT_* or WTS_* code
    DWORD deviceType = 0;                // DBT_DEVTYP_* for device changes
    DWORD unitMask = 0;                  // drive letters of a volume broadcast, bit 0 = A:
    DWORD sessionId = 0;                 // for session changes
    std::u16string deviceInterfaceName;  // "\\?\USB#VID_...#{guid}" for interface broadcasts
    std::u16string interfaceClassGuid;   // "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"
};

// Sends `message` to every listening process of the model; listeners that died are dropped. A
// listener whose queue stays full for half a second misses it (ERROR_TIMEOUT); the others still
// get it.
WinError Send(const Broadcast& message);

// A process's receiving end; readable fd while a broadcast is waiting.
class Listener {
public:
    static std::unique_ptr<Listener> Open(WinError& error);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return fd_.get(); }
    // Takes the next broadcast if one is waiting; false when none is.
    bool Receive(Broadcast& message);

private:
    Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

// Wire form, exposed for tests of malformed input.
std::vector<std::uint8_t> Encode(const Broadcast& message);
bool Decode(const std::uint8_t* data, size_t size, Broadcast& message);

}  // namespace plat::notify
