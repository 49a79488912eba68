/*
 * Reads one numeric setting from the local machine's registry below the product's fixed base key.
 * A subkey is split off the name, and either a REG_DWORD of exactly four bytes or a REG_SZ parsed
 * as decimal is accepted.
 */
#include "guard/OptionsStore.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "platform/text.h"

using namespace plat;

bool OptionsStore::GetDword(std::u16string_view name, DWORD& value) {
    value = 0;
    std::u16string keyPath = u"SOFTWARE\\Kestrova\\QOR";
    std::u16string_view valueName = name;
    // Example: "Notifications\Enabled" opens the base key's Notifications subkey and queries
    // Enabled; a name without a backslash stays in the base key.
    if (const size_t slash = name.rfind(u'\\'); slash != std::u16string_view::npos) {
        keyPath += u'\\';
        keyPath.append(name.substr(0, slash));
        valueName = name.substr(slash + 1);
    }
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, keyPath, key)) return false;
    reg::Value stored;
    if (key.QueryValue(valueName, stored)) return false;
    if (stored.type == reg::REG_DWORD && stored.data.size() == sizeof(DWORD)) {
        std::memcpy(&value, stored.data.data(), sizeof value);
        return true;
    }
    if (stored.type == reg::REG_SZ) {
        value = static_cast<DWORD>(
            std::strtoul(text::ToUtf8(reg::StringFromData(stored.data)).c_str(), nullptr, 10));
        // Text such as "0" or "abc" parses to 0 and so reads as not found.
        return value != 0;
    }
    return false;
}
