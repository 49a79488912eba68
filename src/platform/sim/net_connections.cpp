/*
 * Writes and removes the Connection subkeys under the network class key, each holding an adapter's
 * media subtype and the instance id of its device node. AddConnectionKey creates the key under the
 * adapter's name and writes both values. RemoveConnectionKeys walks every adapter subkey instead
 * and deletes the whole adapter key when its stored instance id matches one of the given ids.
 */
#include "platform/sim/net_connections.h"

#include <algorithm>

#include "platform/net.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace plat::net {

WinError AddConnectionKey(const std::string& adapterName, DWORD mediaSubType,
                          const std::string& pnpInstanceId) {
    const std::u16string path =
        std::u16string(kNetworkClassKey) + u"\\" + text::ToUtf16(adapterName) + u"\\Connection";
    reg::Key key;
    if (const WinError e = reg::Key::Create(reg::Hive::LocalMachine, path, key)) return e;
    if (const WinError e =
            key.SetValue(u"MediaSubType", reg::REG_DWORD, &mediaSubType, sizeof mediaSubType))
        return e;
    const auto instance = reg::DataFromString(text::ToUtf16(pnpInstanceId));
    return key.SetValue(u"PnpInstanceID", reg::REG_SZ, instance.data(),
                        static_cast<DWORD>(instance.size()));
}

WinError RemoveConnectionKeys(const std::vector<std::string>& instanceIds) {
    if (instanceIds.empty()) return ERROR_SUCCESS;
    reg::Key network;
    const WinError opened = reg::Key::Open(reg::Hive::LocalMachine, kNetworkClassKey, network);
    // A missing network class key means no adapter keys exist, so there is nothing to delete and
    // it reports success.
    if (opened == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (opened) return opened;
    std::vector<std::u16string> adapters;
    if (const WinError e = network.SubKeys(adapters)) return e;
    for (const std::u16string& adapter : adapters) {
        reg::Key connection;
        // An adapter with no Connection subkey, or none with a PnpInstanceID, is skipped rather
        // than treated as an error.
        if (reg::Key::Open(reg::Hive::LocalMachine,
                           std::u16string(kNetworkClassKey) + u"\\" + adapter + u"\\Connection",
                           connection) != ERROR_SUCCESS)
            continue;
        reg::Value value;
        if (connection.QueryValue(u"PnpInstanceID", value) != ERROR_SUCCESS) continue;
        const std::u16string named = reg::StringFromData(value.data);
        const bool ours = std::any_of(instanceIds.begin(), instanceIds.end(), [&](const auto& id) {
            return text::EqualsNoCase(text::ToUtf16(id), named);
        });
        if (!ours) continue;
        // Deletes the whole adapter key, not only its Connection. The first failure stops the
        // walk, and keys already deleted stay deleted.
        if (const WinError e = network.DeleteTree(adapter)) return e;
    }
    return ERROR_SUCCESS;
}

}  // namespace plat::net
