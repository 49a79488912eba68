// Enabling and disabling a device node, as Setup's class installer does it for a property
// change. A node that is off (disabled itself, or below a disabled node) has no active
// interfaces and no volumes; its volumes are parked with their letters and come back when the
// node is on again.
#pragma once

#include <string>
#include <vector>

#include "platform/notify.h"
#include "platform/win_types.h"

namespace plat::devices {

// What a change of the device tree did, for the caller to report and broadcast.
struct Change {
    std::string instanceId;                     // the top node's
    std::vector<std::string> letters;           // "E:" ...
    std::vector<notify::Broadcast> broadcasts;  // what Windows would broadcast, in order
};

// Sends the broadcasts of a change; the first failure is returned, the rest are still sent.
WinError Broadcast(const Change& change);

// Records the property change (state change DICS_ENABLE 1 or DICS_DISABLE 2, scope
// DICS_FLAG_GLOBAL 1 or DICS_FLAG_CONFIGSPECIFIC 2) and makes it, nodes and volumes in one
// transaction, then brings the drive letters in line and sends the broadcasts. Both scopes
// change the node: the model has one hardware profile. ERROR_FILE_NOT_FOUND when the node is
// gone, ERROR_NOT_DISABLEABLE (nothing changed) for a disable that would take a system volume
// away. `needsRestart` is set when the state changed and the node's template declares that a
// change needs a restart; a change to the state the node has already needs none.
WinError ChangeNodeState(DWORD handle, bool enable, DWORD scope, bool& needsRestart,
                         Change& change);

}  // namespace plat::devices
