#include "kavservicedll/core/WiredNetwork.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/registry.h"
#include "platform/text.h"

using namespace plat;

namespace {

// The instance id is read into a buffer of this many characters, its terminator included.
constexpr size_t kInstanceIdChars = 260;
constexpr std::u16string_view kVirtualPrefix = u"ROOT\\";

// A wired, non-virtual adapter by its connection values; an adapter whose values cannot be
// read does not count.
bool IsWiredAdapter(const std::string& adapterName) {
    reg::Key key;
    const std::u16string path = std::u16string(net::kNetworkClassKey) + u"\\" +
                                text::ToUtf16(adapterName) + u"\\Connection";
    if (reg::Key::Open(reg::Hive::LocalMachine, path, key)) return false;

    // Kept at 1 unless a 32-bit value is there to replace it.
    DWORD mediaSubType = net::kMediaSubTypeWired;
    DWORD size = sizeof mediaSubType;
    DWORD stored = 0;
    if (key.QueryValue(u"MediaSubType", nullptr, &stored, &size) == ERROR_SUCCESS &&
        size == sizeof stored)
        mediaSubType = stored;

    char16_t buffer[kInstanceIdChars] = {};
    size = sizeof buffer;
    if (key.QueryValue(u"PnpInstanceID", nullptr, buffer, &size) != ERROR_SUCCESS) return false;
    const std::u16string_view stored16(buffer, std::min<size_t>(size / 2, kInstanceIdChars));
    const std::u16string_view instanceId = stored16.substr(0, stored16.find(u'\0'));

    const bool isVirtual =
        instanceId.size() >= kVirtualPrefix.size() &&
        text::EqualsNoCase(instanceId.substr(0, kVirtualPrefix.size()), kVirtualPrefix);
    return mediaSubType == net::kMediaSubTypeWired && !instanceId.empty() && !isVirtual;
}

}  // namespace

bool HasWiredNetworkConnection() {
    std::vector<net::InterfaceRow> interfaces;
    std::vector<net::AdapterInfo> adapters;
    if (net::GetInterfaces(interfaces) || net::GetAdapters(adapters)) return false;
    std::vector<DWORD> upEthernet;
    for (const net::InterfaceRow& row : interfaces)
        if (row.type == net::IF_TYPE_ETHERNET_CSMACD &&
            row.operStatus == net::MIB_IF_OPER_STATUS_OPERATIONAL)
            upEthernet.push_back(row.index);
    return std::any_of(adapters.begin(), adapters.end(), [&](const net::AdapterInfo& adapter) {
        return std::find(upEthernet.begin(), upEthernet.end(), adapter.index) != upEthernet.end() &&
               IsWiredAdapter(adapter.adapterName);
    });
}
