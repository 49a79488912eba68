/*
 * Turns a name typed on the command line into a device instance id from the model's device tree.
 * ResolveDeviceName reads every node and volume into a Tree. It then tries an exact case-folded
 * instance id, then a drive letter, then a unique id prefix among the nodes that suit the
 * requested DeviceUse. Refusals are printed through a Refusal that prefixes the caller's verb. The
 * Label use accepts unknown names as given, with a note, instead of refusing.
 */
#include "device_names.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <string_view>
#include <vector>

#include "errors.h"
#include "platform/model/devtree_store.h"
#include "platform/text.h"

namespace wardline {

namespace {

namespace model = plat::model;
using plat::DWORD;

constexpr char kListHint[] = "'wardline machine devices' lists the devices and their drive letters";

// Every node by handle, and every volume with a letter, parked ones too: a disabled disk's
// volume keeps its letter for the enable that brings it back, and that enable may name it so.
struct Tree {
    // Keyed by handle so that parent links and volume nodes can be followed with Find.
    std::map<DWORD, model::NodeRow> nodes;
    std::vector<model::VolumeRow> volumes;

    const model::NodeRow* Find(DWORD handle) const {
        const auto found = nodes.find(handle);
        return found == nodes.end() ? nullptr : &found->second;
    }
};

plat::WinError ReadTree(Tree& tree) {
    std::vector<model::NodeRow> rows;
    std::vector<model::VolumeRow> parked;
    // Live volumes come first and parked ones are appended after, so a letter search finds a live
    // volume before a parked one with the same letter.
    if (const plat::WinError e = model::ReadDeviceTree(rows, tree.volumes, &parked)) return e;
    for (model::NodeRow& row : rows) tree.nodes.emplace(row.handle, std::move(row));
    tree.volumes.insert(tree.volumes.end(), parked.begin(), parked.end());
    return plat::ERROR_SUCCESS;
}

std::string Folded(std::string_view text) {
    return plat::text::FoldCaseUtf8(text);
}

// "E", "E:" or "E:\" as the upper-case letter.
std::optional<char> DriveLetterOf(std::string_view name) {
    // Takes at most three characters starting with a letter: "e" and "e:" give 'E', "E:\" gives
    // 'E', while "EX" or "1:" give none.
    if (name.empty() || name.size() > 3 || std::isalpha(static_cast<unsigned char>(name[0])) == 0)
        return std::nullopt;
    if (name.size() >= 2 && name[1] != ':') return std::nullopt;
    if (name.size() == 3 && name[2] != '\\') return std::nullopt;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
}

// A USB device itself, not one of the interfaces of a composite device (USB\VID_v&PID_p&MI_nn),
// which carry neither the device's serial number nor its rights.
bool IsUsbDevice(const model::NodeRow& node) {
    static const std::string usbPrefix = Folded("USB\\VID_");
    static const std::string interfaceMark = Folded("&MI_");
    const std::string id = Folded(node.instanceId);
    // Case is folded first, and only the segment up to the first backslash after the prefix is
    // searched for &MI_, so an interface id's later segments cannot hide or fake the mark.
    return id.rfind(usbPrefix, 0) == 0 &&
           id.substr(0, id.find('\\', usbPrefix.size())).find(interfaceMark) == std::string::npos;
}

bool Serves(const model::NodeRow& node, DeviceUse use) {
    switch (use) {
        case DeviceUse::Plugged:
            // Plugged filters on the node's flag and UsbDevice on its id; Node and Label accept
            // every node.
            return node.plugged;
        case DeviceUse::UsbDevice:
            return IsUsbDevice(node);
        case DeviceUse::Node:
        case DeviceUse::Label:
            return true;
    }
    return false;
}

const char* KindOf(DeviceUse use) {
    switch (use) {
        case DeviceUse::Plugged:
            return "a plugged device";
        case DeviceUse::UsbDevice:
            return "a USB device";
        case DeviceUse::Node:
        case DeviceUse::Label:
            break;
    }
    return "a device";
}

// The node the volume stands for in `use`, null when it is on none of that kind.
const model::NodeRow* NodeOfVolume(const Tree& tree, const model::VolumeRow& volume,
                                   DeviceUse use) {
    // The disk is the volume's storage node, or the volume node itself when the storage node is 0.
    const model::NodeRow* disk =
        tree.Find(volume.storageNode != 0 ? volume.storageNode : volume.volumeNode);
    if (use == DeviceUse::Node) return disk;
    const DeviceUse wanted = use == DeviceUse::Label ? DeviceUse::Plugged : use;
    // Walks from the volume's own node up through its parents until one suits the use, stopping
    // where a parent is not in the tree; Label searches for a plugged device and falls back to the
    // disk.
    for (const model::NodeRow* node = tree.Find(volume.volumeNode); node;
         node = tree.Find(node->parent)) {
        if (Serves(*node, wanted)) return node;
    }
    return use == DeviceUse::Label ? disk : nullptr;
}

// Says why a name was refused, in the verb's words.
class Refusal {
public:
    // An empty verb gives no prefix; otherwise messages read "verb: message".
    explicit Refusal(std::string_view verb)
        : prefix_(verb.empty() ? "" : std::string(verb) + ": ") {}
    // Returns nullopt after printing, so resolvers can end with return refuse(...).
    std::optional<std::string> operator()(const std::string& message) const {
        ReportFailure(prefix_ + message);
        return std::nullopt;
    }

private:
    std::string prefix_;
};

// Prints a note and returns the name unchanged, for the Label use, where a device not present may
// still be named.
std::optional<std::string> KeptAsGiven(const std::string& name) {
    std::cerr << "wardline: note: no device " << name
              << " on this workstation; the driver records the name as it is given\n";
    return name;
}

std::optional<std::string> ResolveLetter(const Tree& tree, const std::string& name, char letter,
                                         DeviceUse use, const Refusal& refuse) {
    const std::string drive = std::string(1, letter) + ":";
    const auto volume =
        std::find_if(tree.volumes.begin(), tree.volumes.end(), [&](const model::VolumeRow& v) {
            // Only one-character letters match, compared in upper case with the already
            // upper-cased letter.
            return v.letter.size() == 1 &&
                   std::toupper(static_cast<unsigned char>(v.letter[0])) == letter;
        });
    if (volume == tree.volumes.end()) {
        if (use == DeviceUse::Label) return KeptAsGiven(name);
        return refuse("no volume has the drive letter " + drive + "; " + kListHint);
    }
    if (const model::NodeRow* node = NodeOfVolume(tree, *volume, use)) return node->instanceId;
    // The hint names the volume's storage node, looked up directly rather than through
    // NodeOfVolume.
    const model::NodeRow* disk = tree.Find(volume->storageNode);
    return refuse("drive " + drive + " is not on " + KindOf(use) +
                  (disk ? " (it is on " + disk->instanceId + ")" : std::string()) + "; " +
                  kListHint);
}

}  // namespace

std::optional<std::string> ResolveDeviceName(const std::string& name, DeviceUse use,
                                             std::string_view verb) {
    const Refusal refuse(verb);
    Tree tree;
    if (const plat::WinError e = ReadTree(tree)) {
        ReportError((verb.empty() ? "" : std::string(verb) + ": ") +
                        "cannot read the device tree to find " + name,
                    e);
        return std::nullopt;
    }
    const std::string folded = Folded(name);
    // An exact id matches whatever the use, so a full instance id is never refused as the wrong
    // kind of device.
    for (const auto& [handle, node] : tree.nodes) {
        if (Folded(node.instanceId) == folded) return node.instanceId;
    }
    if (const std::optional<char> letter = DriveLetterOf(name))
        return ResolveLetter(tree, name, *letter, use, refuse);

    std::vector<std::string> candidates;
    for (const auto& [handle, node] : tree.nodes) {
        // An empty name matches no prefix, so it ends in the no-device branch instead of listing
        // every node.
        if (!folded.empty() && Serves(node, use) && Folded(node.instanceId).rfind(folded, 0) == 0)
            candidates.push_back(node.instanceId);
    }
    if (candidates.size() == 1) return candidates.front();
    if (candidates.empty()) {
        if (use == DeviceUse::Label) return KeptAsGiven(name);
        return refuse("no device " + name +
                      (use == DeviceUse::Plugged ? " is plugged" : " on this workstation") +
                      ": give an instance id, its first characters or a drive letter; " +
                      kListHint);
    }
    // Sorting makes the list of matching ids read the same on each run.
    std::sort(candidates.begin(), candidates.end());
    std::string message = name + " is the start of the instance ids of " +
                          std::to_string(candidates.size()) + " devices; give more of one:";
    for (const std::string& id : candidates) message += "\n  " + id;
    return refuse(message);
}

}  // namespace wardline
