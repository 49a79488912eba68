// IP Helper's view of the network adapters and interfaces, from the workstation model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace plat::net {

inline constexpr DWORD IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr DWORD IF_TYPE_IEEE80211 = 71;
inline constexpr DWORD IF_OPER_STATUS_UP = 1;  // MIB_IF_ROW2 / IP_ADAPTER_ADDRESSES
inline constexpr DWORD IF_OPER_STATUS_DOWN = 2;
inline constexpr DWORD MIB_IF_OPER_STATUS_DISCONNECTED = 2;  // MIB_IFROW (GetIfTable)
inline constexpr DWORD MIB_IF_OPER_STATUS_OPERATIONAL = 5;

// The network adapter class key below HKEY_LOCAL_MACHINE. Its subkey <adapter name>\Connection
// holds the adapter's DWORD "MediaSubType" and its text "PnpInstanceID".
inline constexpr char16_t kNetworkClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr DWORD kMediaSubTypeWired = 1;
inline constexpr DWORD kMediaSubTypeWireless = 2;

// GetIfTable rows, by interface index; an adapter that is down shows as disconnected.
struct InterfaceRow {
    DWORD index = 0;
    DWORD type = IF_TYPE_ETHERNET_CSMACD;
    DWORD operStatus = 0;  // MIB_IF_OPER_STATUS_*
    std::u16string description;
};

// GetAdaptersInfo entries, in the system's order (by interface index).
struct AdapterInfo {
    std::string adapterName;  // "{GUID}", the key under the network class's Connection keys
    std::string description;
    std::vector<std::uint8_t> address;  // MAC bytes
    DWORD index = 0;
    DWORD type = IF_TYPE_ETHERNET_CSMACD;
    // "0.0.0.0" when none, and while the adapter is down (media disconnected).
    std::vector<std::string> ipAddresses;
};

WinError GetInterfaces(std::vector<InterfaceRow>& rows);
WinError GetAdapters(std::vector<AdapterInfo>& adapters);

}  // namespace plat::net
