// How the tool's verbs let a device be named: by its instance id, by the first characters of
// it (without regard to case, as Windows compares instance ids), or by the drive letter of one
// of its volumes (E, E: or E:\). Every verb that takes a device goes through here, so that all
// of them understand the same names and refuse the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wardline {

// The help text of an option that takes a device name.
inline constexpr char kDeviceNameHelp[] =
    "instance id, its first characters (any case), or a drive letter of its volume (E, E: or "
    "E:\\)";

// What the verb does with the device. It decides the node a drive letter stands for and the
// nodes whose ids a prefix is looked for among.
enum class DeviceUse {
    // A device the simulator plugged: a letter stands for the device its volume came with.
    Plugged,
    // Any node of the device tree: a letter stands for the disk the volume is on, whose
    // disabling takes the volume away.
    Node,
    // A USB device (USB\VID_...), not an interface of a composite one: a letter stands for the
    // one its volume is on.
    UsbDevice,
    // A name the filter driver only records with a volume: a letter stands for the plugged
    // device its volume came with (else its disk), and a name that matches no device is kept
    // as it is, with a note.
    Label,
};

// The instance id, as the model spells it, that `name` stands for; nullopt, after saying why
// and what to do, when it stands for no device or for several. A whole instance id is taken
// as it is, whatever the use, so that the verb's own checks speak about it; a single letter
// with or without a colon is always a drive letter. A refusal starts with `verb` and a colon
// where the verb's other messages do.
std::optional<std::string> ResolveDeviceName(const std::string& name, DeviceUse use,
                                             std::string_view verb = {});

}  // namespace wardline
