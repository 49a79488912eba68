/*
 * Fills a DeviceNodeInfo from one Setup element: text properties through a fixed buffer, the
 * parent and the whole child subtree through the Configuration Manager, and, for interface
 * entries, the vendor id, product id and serial parsed from the device path.
 */
#include "kavservicedll/kavfilter/user/usblight/DeviceNodeReader.h"

#include <vector>

#include "platform/text.h"

namespace usb_light {
namespace {

using namespace plat::setup;

constexpr plat::DWORD kPropertyBytes = 4000;

std::u16string ReadProperty(const DeviceInfoSet& set, const DeviceInfoData& device,
                            plat::DWORD property) {
    // The buffer is zeroed and the call is told it is two bytes shorter, so the last character
    // stays zero and ends even a property that fills the rest.
    char16_t buffer[kPropertyBytes / sizeof(char16_t)] = {};
    plat::DWORD type = 0;
    if (set.GetDeviceRegistryProperty(device, property, &type, buffer, kPropertyBytes - 2,
                                      nullptr) != plat::ERROR_SUCCESS)
        return {};
    return std::u16string(buffer);
}

std::u16string InstanceIdOf(DEVINST devInst) {
    plat::DWORD chars = 0;
    // The reported size leaves out the terminator, so one more character is allocated.
    if (CM_Get_Device_ID_Size(chars, devInst) != CR_SUCCESS) return {};
    std::vector<char16_t> id(chars + 1);
    if (CM_Get_Device_ID(devInst, id.data(), chars + 1) != CR_SUCCESS) return {};
    return std::u16string(id.data());
}

// Pre-order and depth first: a node with children A and C, where A has a child B, gives node at
// depth 0, A at 1, B at 2, C at 1.
void AddSubtree(DEVINST devInst, int depth, std::vector<SubtreeNode>& subtree) {
    subtree.push_back({devInst, InstanceIdOf(devInst), depth});
    DEVINST child = 0;
    if (CM_Get_Child(child, devInst) != CR_SUCCESS) return;
    do AddSubtree(child, depth + 1, subtree);
    while (CM_Get_Sibling(child, child) == CR_SUCCESS);
}

// The hexadecimal number after `key` in `component`, up to the next '&'.
plat::DWORD HexAfter(std::u16string_view component, std::u16string_view key) {
    // Only upper-case hex digits are read, as ParseInterfacePath upper-cases the path first.
    // Example: "VID_12AB&PID_0034" with key "PID_" gives 0x34; a missing key or no digits gives 0.
    const size_t at = component.find(key);
    if (at == std::u16string_view::npos) return 0;
    plat::DWORD value = 0;
    for (size_t i = at + key.size(); i < component.size() && component[i] != u'&'; ++i) {
        const char16_t c = component[i];
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            break;
        value = value * 16 + static_cast<plat::DWORD>(digit);
    }
    return value;
}

}  // namespace

bool ReadDeviceNode(const DeviceInfoSet& set, const DeviceInfoData& device, DeviceNodeInfo& node) {
    node.pdoName = ReadProperty(set, device, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME);
    if (node.pdoName.empty()) return false;
    node.devInst = device.devInst;
    plat::GuidFromString(device.classGuid, node.classGuid);
    CM_Get_Parent(node.parent, device.devInst);
    node.description = ReadProperty(set, device, SPDRP_DEVICEDESC);
    node.friendlyName = ReadProperty(set, device, SPDRP_FRIENDLYNAME);
    node.location = ReadProperty(set, device, SPDRP_LOCATION_INFORMATION);
    AddSubtree(device.devInst, 0, node.subtree);
    return true;
}

void ParseInterfacePath(std::u16string_view devicePath, DeviceNodeInfo& node) {
    std::u16string upper;
    for (char16_t c : devicePath) upper += (c >= u'a' && c <= u'z') ? c - u'a' + u'A' : c;
    std::vector<std::u16string_view> parts;
    std::u16string_view rest = upper;
    // Example: "\\?\USB#VID_..&PID_..#SER1#{...}" splits into the prefix, the id part, "SER1" and
    // the class part; a third part holding '&' is not taken as a serial, and a serial keeps the
    // path's upper case.
    for (size_t hash; (hash = rest.find(u'#')) != std::u16string_view::npos;) {
        parts.push_back(rest.substr(0, hash));
        rest.remove_prefix(hash + 1);
    }
    parts.push_back(rest);
    if (parts.size() < 2) return;
    node.vid = HexAfter(parts[1], u"VID_");
    node.pid = HexAfter(parts[1], u"PID_");
    if (parts.size() > 2 && parts[2].find(u'&') == std::u16string_view::npos)
        node.serial = std::u16string(parts[2]);
}

}  // namespace usb_light
