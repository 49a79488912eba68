/*
 * Enables or disables a device node in the model and works out what Windows would announce about
 * it. ChangeNodeState runs StateChange inside one write transaction. StateChange records the
 * requested state, flips the node's flag and compares the set of switched-off nodes before and
 * after. For the nodes whose state changed, it either parks their volumes and queues removals, or
 * unparks them and queues arrivals. The messages and the drive letters touched collect in change;
 * after the transaction commits, the drive links are synchronised and the broadcasts sent, ending
 * with DBT_DEVNODES_CHANGED.
 */
#include "platform/model/device_state.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "platform/model/devtree_store.h"
#include "platform/model/drive_links.h"
#include "platform/model/model.h"
#include "platform/setup.h"
#include "platform/text.h"

namespace plat::devices {

namespace {

constexpr DWORD kStateEnable = 1;  // DICS_ENABLE

// Nodes that are off: disabled themselves or below a disabled node.
std::set<DWORD> OffNodes(const std::vector<model::NodeRow>& nodes) {
    // Nodes are indexed by handle so each node's ancestor chain is walked by lookups; a parent
    // missing from the list ends the walk.
    std::map<DWORD, const model::NodeRow*> byHandle;
    for (const model::NodeRow& node : nodes) byHandle[node.handle] = &node;
    std::set<DWORD> off;
    for (const model::NodeRow& node : nodes) {
        // A node is off when it or any ancestor is disabled: in a chain 1 > 2 > 3 with only 2
        // disabled, nodes 2 and 3 are off and 1 is on.
        for (const model::NodeRow* at = &node; at;) {
            if (at->disabled) {
                off.insert(node.handle);
                break;
            }
            const auto parent = byHandle.find(at->parent);
            at = parent == byHandle.end() ? nullptr : parent->second;
        }
    }
    return off;
}

notify::Broadcast VolumeBroadcast(DWORD event, const std::string& letter) {
    notify::Broadcast message;
    message.event = event;
    message.deviceType = notify::DBT_DEVTYP_VOLUME;
    // Sets the volume's bit in a unit mask, counting from A in either case: letter "e" gives 1 <<
    // 4.
    message.unitMask = 1u << (std::toupper(static_cast<unsigned char>(letter[0])) - 'A');
    return message;
}

notify::Broadcast InterfaceBroadcast(DWORD event, const model::InterfaceRow& row) {
    notify::Broadcast message;
    message.event = event;
    message.deviceType = notify::DBT_DEVTYP_DEVICEINTERFACE;
    message.deviceInterfaceName = text::ToUtf16(row.symbolicLink);
    message.interfaceClassGuid = text::ToUtf16(row.classGuid);
    return message;
}

// Gives a parked volume a letter and a DOS device name that nobody took while it was away:
// its old letter when free, else the first free one from E:, else none.
void FitBack(model::VolumeRow& volume, const std::vector<model::VolumeRow>& mounted) {
    // Tells whether any mounted volume already has value in the given member, comparing ASCII
    // letters without regard to case.
    auto taken = [&](auto field, const std::string& value) {
        return std::any_of(mounted.begin(), mounted.end(), [&](const model::VolumeRow& v) {
            return text::EqualsNoCaseAscii(v.*field, value);
        });
    };
    if (!volume.letter.empty() && taken(&model::VolumeRow::letter, volume.letter)) {
        volume.letter.clear();
        // Letters stop at Y; a volume whose old letter is taken and that finds no free one comes
        // back with no letter.
        for (char c = 'E'; c <= 'Y' && volume.letter.empty(); ++c) {
            if (!taken(&model::VolumeRow::letter, std::string(1, c))) volume.letter = {c};
        }
    }
    const std::string prefix = "\\Device\\HarddiskVolume";
    if (volume.dosDevice.rfind(prefix, 0) == 0 &&
        taken(&model::VolumeRow::dosDevice, volume.dosDevice)) {
        // Takes the lowest free number, and only when the volume's own name is taken: with volumes
        // 1 and 2 taken, it gets HarddiskVolume3.
        int number = 1;
        while (taken(&model::VolumeRow::dosDevice, prefix + std::to_string(number))) ++number;
        volume.dosDevice = prefix + std::to_string(number);
    }
}

// Carries out one enable or disable inside an open write transaction, writing the announcements
// into change and setting moved once the node's flag was actually written.
class StateChange {
public:
    StateChange(sqlite3* db, Change& change, bool& moved)
        : db_(db), change_(change), moved_(moved) {}

    WinError Run(DWORD handle, bool enable, DWORD scope, bool& needsRestart) {
        model::NodeRow node;
        if (const WinError e = model::ReadNode(db_, handle, node)) return e;
        change_.instanceId = node.instanceId;
        const DWORD state = enable ? kStateEnable : 2;
        // The requested state is recorded even when the node already has it, because this happens
        // before the early return below.
        if (const WinError e = model::RecordPropertyChange(db_, handle, {state, scope})) return e;
        // The node is already in the requested state: nothing moves and no broadcast is queued.
        if (node.disabled == !enable) return ERROR_SUCCESS;
        std::vector<model::NodeRow> nodes;
        if (const WinError e = model::ReadNodes(db_, nodes)) return e;
        const std::set<DWORD> before = OffNodes(nodes);
        // The copy in nodes is updated by hand below rather than read again, so before and after
        // come from the same list.
        if (const WinError e = model::SetNodeDisabled(db_, handle, !enable)) return e;
        moved_ = true;
        needsRestart = node.needsRestart;
        for (model::NodeRow& row : nodes) {
            if (row.handle == handle) row.disabled = !enable;
        }
        const std::set<DWORD> after = OffNodes(nodes);
        std::set<DWORD> changed;
        for (const model::NodeRow& row : nodes) {
            // Only nodes whose off status flipped count: enabling a node under a parent that is
            // still disabled changes nothing below it.
            if (before.count(row.handle) != after.count(row.handle)) changed.insert(row.handle);
        }
        // Returning an error here rolls back the flag written above, since WithDb rolls back on
        // any failure.
        if (!enable && HoldsSystemVolume(changed)) return setup::ERROR_NOT_DISABLEABLE;
        return enable ? BringBack(changed, after) : TakeAway(changed);
    }

private:
    // Windows refuses to switch off the nodes the running system lives on: its system disk and
    // everything between it and the root.
    bool HoldsSystemVolume(const std::set<DWORD>& off) const {
        std::vector<model::VolumeRow> volumes;
        // A failed read is treated as holding no system volume.
        if (model::ReadVolumes(db_, volumes)) return false;
        return std::any_of(volumes.begin(), volumes.end(), [&](const model::VolumeRow& volume) {
            return volume.system && (off.count(volume.storageNode) || off.count(volume.volumeNode));
        });
    }

    // Volumes go first, then the interfaces, deepest first: the reverse of their arrival.
    WinError TakeAway(const std::set<DWORD>& off) {
        std::vector<model::VolumeRow> volumes;
        std::vector<model::InterfaceRow> interfaces;
        if (const WinError e = model::ReadVolumes(db_, volumes)) return e;
        if (const WinError e = model::ReadInterfaces(db_, interfaces)) return e;
        for (const model::VolumeRow& volume : volumes) {
            // A volume goes when either its storage node or its volume node switched off.
            if (!off.count(volume.storageNode) && !off.count(volume.volumeNode)) continue;
            if (const WinError e = model::ParkVolume(db_, volume.name)) return e;
            // Only a one-character letter adds to the letters and broadcasts; the volume is parked
            // either way.
            if (volume.letter.size() != 1) continue;
            change_.letters.push_back(volume.letter + ":");
            change_.broadcasts.push_back(
                VolumeBroadcast(notify::DBT_DEVICEREMOVECOMPLETE, volume.letter));
        }
        // Reverse iteration queues the removals in the opposite order to the interface list.
        for (auto it = interfaces.rbegin(); it != interfaces.rend(); ++it) {
            if (off.count(it->node))
                change_.broadcasts.push_back(
                    InterfaceBroadcast(notify::DBT_DEVICEREMOVECOMPLETE, *it));
        }
        return ERROR_SUCCESS;
    }

    // The order of a plug: interfaces, then volumes.
    WinError BringBack(const std::set<DWORD>& on, const std::set<DWORD>& stillOff) {
        std::vector<model::InterfaceRow> interfaces;
        std::vector<model::VolumeRow> parked, mounted;
        if (const WinError e = model::ReadInterfaces(db_, interfaces)) return e;
        if (const WinError e = model::ReadParkedVolumes(db_, parked)) return e;
        if (const WinError e = model::ReadVolumes(db_, mounted)) return e;
        for (const model::InterfaceRow& row : interfaces) {
            if (on.count(row.node))
                change_.broadcasts.push_back(InterfaceBroadcast(notify::DBT_DEVICEARRIVAL, row));
        }
        for (model::VolumeRow& volume : parked) {
            // A parked volume stays parked while one of its nodes is still off, for example one
            // below another disabled node.
            if (stillOff.count(volume.storageNode) || stillOff.count(volume.volumeNode)) continue;
            FitBack(volume, mounted);
            if (const WinError e = model::UnparkVolume(db_, volume)) return e;
            // Added to mounted so the next parked volume cannot take the same letter or device
            // name.
            mounted.push_back(volume);
            if (volume.letter.size() != 1) continue;
            change_.letters.push_back(volume.letter + ":");
            change_.broadcasts.push_back(VolumeBroadcast(notify::DBT_DEVICEARRIVAL, volume.letter));
        }
        return ERROR_SUCCESS;
    }

    sqlite3* db_;
    Change& change_;
    bool& moved_;
};

}  // namespace

WinError ChangeNodeState(DWORD handle, bool enable, DWORD scope, bool& needsRestart,
                         Change& change) {
    // Reset first so that a call which fails or changes nothing leaves no messages from an earlier
    // use.
    change = {};
    needsRestart = false;
    bool moved = false;
    const WinError e = model::WithDb(true, [&](sqlite3* db) {
        return StateChange(db, change, moved).Run(handle, enable, scope, needsRestart);
    });
    if (e) {
        // The transaction was rolled back, so the messages collected for it are dropped.
        change = {};
        return e;
    }
    // moved is set only after the node's flag was written, so a request for the state the node
    // already has sends nothing.
    if (!moved) return ERROR_SUCCESS;
    notify::Broadcast changed;
    changed.event = notify::DBT_DEVNODES_CHANGED;
    change.broadcasts.push_back(changed);
    // Runs before the broadcasts go out; its error is what the call returns, while broadcast
    // errors are not returned.
    const WinError links = model::SyncDriveLinks();
    // The change is made: a listener that misses a broadcast does not undo it.
    Broadcast(change);
    return links;
}

WinError Broadcast(const Change& change) {
    WinError first = ERROR_SUCCESS;
    // Sends every message even after a failure and returns the first error, or ERROR_SUCCESS when
    // all were sent.
    for (const notify::Broadcast& message : change.broadcasts) {
        const WinError e = notify::Send(message);
        if (e && !first) first = e;
    }
    return first;
}

}  // namespace plat::devices
