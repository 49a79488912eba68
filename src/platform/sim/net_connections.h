// The connection keys of network adapters: Windows gives every adapter a key
// HKLM\...\Network\{4D36E972-...}\<adapter name>\Connection with its media subtype and the
// instance id of its device node; readers find an adapter's medium by searching those keys.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

namespace plat::net {

// Writes the connection key of adapter `adapterName` (a braced GUID). Joins the caller's model
// transaction, so the key comes and goes together with the device node it names.
WinError AddConnectionKey(const std::string& adapterName, DWORD mediaSubType,
                          const std::string& pnpInstanceId);

// Deletes every adapter key whose connection names one of `instanceIds` (compared without
// regard to case, as Setup compares instance ids).
WinError RemoveConnectionKeys(const std::vector<std::string>& instanceIds);

}  // namespace plat::net
