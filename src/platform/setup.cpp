/*
 * Answers Setup and configuration-manager queries from the device tree kept in the model. A
 * DeviceInfoSet is a list of device entries, plus interface entries for interface listings. It is
 * filled by GetClassDevs or OpenDeviceInfo, and its methods accept only devices it holds, but they
 * read each node's properties afresh from the model. Class-install parameters are stored per
 * device and must be set before CallClassInstaller applies them through the device-state code. The
 * CM_ functions take DEVINST handles directly and report a node missing from the model as
 * CR_NO_SUCH_DEVNODE.
 */
#include "platform/setup.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "platform/guid.h"
#include "platform/model/device_state.h"
#include "platform/model/devtree_store.h"
#include "platform/model/model.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace plat::setup {

namespace {

// Properties past this code do not exist on any Windows version.
constexpr DWORD kMaximumProperty = 0x25;

// A property as Setup hands it out: a registry type and the raw bytes that get copied to the
// caller's buffer.
struct PropertyValue {
    DWORD type = reg::REG_NONE;
    std::vector<std::uint8_t> bytes;
};

// Encodes as UTF-16 little-endian, low byte first, and ends with a two-byte terminator. "AB"
// becomes 41 00 42 00 00 00.
void AppendText(std::vector<std::uint8_t>& out, std::string_view narrow) {
    const std::u16string wide = text::ToUtf16(narrow);
    for (const char16_t c : wide) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

// An empty field counts as an absent property, not an empty string.
std::optional<PropertyValue> Text(std::string_view value) {
    if (value.empty()) return std::nullopt;
    PropertyValue property{reg::REG_SZ, {}};
    AppendText(property.bytes, value);
    return property;
}

// Each string keeps its own terminator, and one more two-byte zero closes the list. An empty list
// is absent.
std::optional<PropertyValue> MultiText(const std::vector<std::string>& values) {
    if (values.empty()) return std::nullopt;
    PropertyValue property{reg::REG_MULTI_SZ, {}};
    for (const std::string& value : values) AppendText(property.bytes, value);
    property.bytes.push_back(0);
    property.bytes.push_back(0);
    return property;
}

// The text before the first backslash: "ROOT\X\0000" gives "ROOT". An id with no backslash is
// returned whole.
std::string Enumerator(const std::string& instanceId) {
    return instanceId.substr(0, instanceId.find('\\'));
}

// The property of a node as Setup reports it; none when the node lacks it.
std::optional<PropertyValue> Property(const model::NodeRow& node, DWORD property) {
    switch (property) {
        case SPDRP_DEVICEDESC:
            return Text(node.description);
        case SPDRP_HARDWAREID:
            return MultiText(node.hardwareIds);
        case SPDRP_COMPATIBLEIDS:
            return MultiText(node.compatibleIds);
        case SPDRP_SERVICE:
            return Text(node.service);
        case SPDRP_CLASS:
            return Text(node.className);
        case SPDRP_CLASSGUID:
            return Text(node.classGuid);
        // Only nodes with both a service and a class GUID have a driver key; any other node has no
        // SPDRP_DRIVER property.
        case SPDRP_DRIVER: {
            // The driver key under the class key; only nodes with a driver have one.
            if (node.service.empty() || node.classGuid.empty()) return std::nullopt;
            char index[8];
            // The instance number is the handle modulo 10000, padded to four digits. Handle 12
            // under class {G} gives "{G}\0012".
            std::snprintf(index, sizeof index, "%04u", node.handle % 10000);
            return Text(node.classGuid + "\\" + index);
        }
        case SPDRP_MFG:
            return Text(node.manufacturer);
        case SPDRP_FRIENDLYNAME:
            return Text(node.friendlyName);
        case SPDRP_LOCATION_INFORMATION:
            return Text(node.location);
        case SPDRP_PHYSICAL_DEVICE_OBJECT_NAME:
            return Text(node.pdoName);
        // Always present: four bytes copied from the capabilities field, in host byte order.
        case SPDRP_CAPABILITIES: {
            PropertyValue value{reg::REG_DWORD, std::vector<std::uint8_t>(4)};
            std::memcpy(value.bytes.data(), &node.capabilities, 4);
            return value;
        }
        case SPDRP_UPPERFILTERS:
            return MultiText(node.upperFilters);
        case SPDRP_LOWERFILTERS:
            return MultiText(node.lowerFilters);
        case SPDRP_ENUMERATOR_NAME:
            return Text(Enumerator(node.instanceId));
        default:
            return std::nullopt;
    }
}

WinError ReadNode(DEVINST devInst, model::NodeRow& node) {
    return model::WithDb(false, [&](sqlite3* db) { return model::ReadNode(db, devInst, node); });
}

// CONFIGRET of a failed node read.
CONFIGRET NodeFailure(WinError error) {
    // Only a missing node becomes CR_NO_SUCH_DEVNODE; every other model error collapses to
    // CR_FAILURE.
    return error == ERROR_FILE_NOT_FOUND ? CR_NO_SUCH_DEVNODE : CR_FAILURE;
}

bool SameGuid(std::string_view a, std::u16string_view b) {
    return text::EqualsNoCase(text::ToUtf16(a), b);
}

// needed counts the terminator and is reported even on failure, so a caller can probe with a null
// buffer and then allocate.
WinError CopyText(const std::u16string& value, char16_t* buffer, DWORD bufferChars,
                  DWORD* requiredChars) {
    const DWORD needed = static_cast<DWORD>(value.size() + 1);
    if (requiredChars) *requiredChars = needed;
    if (!buffer || bufferChars < needed) return ERROR_INSUFFICIENT_BUFFER;
    std::copy(value.begin(), value.end(), buffer);
    buffer[value.size()] = u'\0';
    return ERROR_SUCCESS;
}

}  // namespace

// Keeps the set's device entries in insertion order, which is the order EnumDeviceInfo indexes.
// Per-device parameters live in a map created lazily by operator[].
struct DeviceInfoSet::Impl {
    // What an element of the set carries besides its node.
    struct Element {
        // Empty until SetClassInstallParams stores a property-change record; CallClassInstaller
        // refuses to run without it.
        std::optional<PropChangeParams> classInstallParams;
        // Collects DI_NEEDRESTART across installer calls. Nothing here clears it.
        DeviceInstallParams installParams;
    };

    std::vector<DeviceInfoData> devices;
    std::vector<DeviceInterfaceData> interfaces;
    std::map<DEVINST, Element> elements;

    // A linear scan. Every per-device method checks this first, so a handle outside the set is
    // ERROR_INVALID_PARAMETER even when the model knows the node.
    bool Holds(DEVINST devInst) const {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const DeviceInfoData& d) { return d.devInst == devInst; });
    }
};

DeviceInfoSet::DeviceInfoSet() : impl_(std::make_unique<Impl>()) {}
DeviceInfoSet::~DeviceInfoSet() = default;

std::unique_ptr<DeviceInfoSet> DeviceInfoSet::GetClassDevs(std::u16string_view classGuid,
                                                           DWORD flags, WinError& error) {
    const bool allClasses = (flags & DIGCF_ALLCLASSES) != 0;
    GUID parsed;
    // A GUID may be omitted only together with DIGCF_ALLCLASSES. With the flag off, an empty GUID
    // is ERROR_INVALID_PARAMETER and unparsable text is ERROR_INVALID_CLASS.
    if (!(allClasses && classGuid.empty()) && !GuidFromString(classGuid, parsed)) {
        error = classGuid.empty() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_CLASS;
        return nullptr;
    }
    // Re-formats the parsed GUID so the filter text is uniform. An empty wanted means no class
    // filter.
    const std::u16string wanted = allClasses ? std::u16string() : GuidToString(parsed);
    std::vector<model::NodeRow> nodes;
    std::vector<model::InterfaceRow> interfaces;
    error = model::WithDb(false, [&](sqlite3* db) {
        if (const WinError e = model::ReadNodes(db, nodes)) return e;
        return model::ReadInterfaces(db, interfaces);
    });
    if (error) return nullptr;

    // Every node of the model is present: an unplugged device leaves the tree. DIGCF_PRESENT
    // therefore narrows nothing.
    std::unique_ptr<DeviceInfoSet> set(new DeviceInfoSet());
    // Gives the node's setup class, or empty for a handle not in the tree. It is the device's
    // class, not the interface's.
    auto classOf = [&](DWORD handle) {
        const auto node = std::find_if(nodes.begin(), nodes.end(),
                                       [&](const model::NodeRow& n) { return n.handle == handle; });
        return node == nodes.end() ? std::u16string() : text::ToUtf16(node->classGuid);
    };
    // In interface mode the GUID filters interface classes. Devices enter the set only through
    // their interfaces, each once.
    if (flags & DIGCF_DEVICEINTERFACE) {
        for (const model::InterfaceRow& row : interfaces) {
            if (!wanted.empty() && !SameGuid(row.classGuid, wanted)) continue;
            const auto node =
                std::find_if(nodes.begin(), nodes.end(),
                             [&](const model::NodeRow& n) { return n.handle == row.node; });
            // An interface whose node is no longer in the tree is left out.
            if (node == nodes.end()) continue;
            DeviceInterfaceData data;
            data.interfaceClassGuid = text::ToUtf16(row.classGuid);
            // A disabled device keeps its interfaces registered, but none is active.
            data.flags = node->disabled ? 0 : SPINT_ACTIVE;
            data.devicePath = text::ToUtf16(row.symbolicLink);
            data.device = {classOf(row.node), row.node};
            set->impl_->interfaces.push_back(data);
            if (!set->impl_->Holds(row.node)) set->impl_->devices.push_back(data.device);
        }
    } else {
        for (const model::NodeRow& node : nodes) {
            // The root node is never listed as a device, even with DIGCF_ALLCLASSES.
            if (node.handle == model::kRootHandle) continue;
            if (!wanted.empty() && !SameGuid(node.classGuid, wanted)) continue;
            set->impl_->devices.push_back({text::ToUtf16(node.classGuid), node.handle});
        }
    }
    error = ERROR_SUCCESS;
    return set;
}

std::unique_ptr<DeviceInfoSet> DeviceInfoSet::CreateDeviceInfoList() {
    return std::unique_ptr<DeviceInfoSet>(new DeviceInfoSet());
}

// Adds the node to the set unless it is already held, so opening the same id twice yields one
// entry. A model miss becomes ERROR_NO_SUCH_DEVINST.
WinError DeviceInfoSet::OpenDeviceInfo(std::u16string_view instanceId, DeviceInfoData& data) {
    model::NodeRow node;
    const WinError e = model::WithDb(
        false, [&](sqlite3* db) { return model::FindNode(db, text::ToUtf8(instanceId), node); });
    if (e) return e == ERROR_FILE_NOT_FOUND ? ERROR_NO_SUCH_DEVINST : e;
    data = {text::ToUtf16(node.classGuid), node.handle};
    if (!impl_->Holds(node.handle)) impl_->devices.push_back(data);
    return ERROR_SUCCESS;
}

WinError DeviceInfoSet::SetClassInstallParams(const DeviceInfoData& device,
                                              const ClassInstallHeader* params, DWORD size) {
    if (!impl_->Holds(device.devInst)) return ERROR_INVALID_PARAMETER;
    Impl::Element& element = impl_->elements[device.devInst];
    // A null record clears the stored parameters, but only when size is also 0.
    if (!params) {
        if (size != 0) return ERROR_INVALID_PARAMETER;
        element.classInstallParams.reset();
        return ERROR_SUCCESS;
    }
    // cbSize must be the header's own size, not the record's. The record's full size is checked
    // separately through `size`.
    if (params->cbSize != sizeof(ClassInstallHeader)) return ERROR_INVALID_USER_BUFFER;
    if (params->installFunction != DIF_PROPERTYCHANGE || size != sizeof(PropChangeParams))
        return ERROR_INVALID_PARAMETER;
    // The header opens the record it heads, as in Windows' class-install structures.
    const PropChangeParams change = *reinterpret_cast<const PropChangeParams*>(params);
    const bool stateKnown = change.stateChange == DICS_ENABLE || change.stateChange == DICS_DISABLE;
    const bool scopeKnown =
        change.scope == DICS_FLAG_GLOBAL || change.scope == DICS_FLAG_CONFIGSPECIFIC;
    // Only enable or disable, globally or for the current profile, and only for hardware profile
    // 0. A rejected record leaves earlier parameters in place.
    if (!stateKnown || !scopeKnown || change.hwProfile != 0) return ERROR_INVALID_PARAMETER;
    element.classInstallParams = change;
    return ERROR_SUCCESS;
}

WinError DeviceInfoSet::CallClassInstaller(DWORD installFunction, const DeviceInfoData& device) {
    if (!impl_->Holds(device.devInst)) return ERROR_INVALID_PARAMETER;
    if (installFunction != DIF_PROPERTYCHANGE) return ERROR_NOT_SUPPORTED;
    Impl::Element& element = impl_->elements[device.devInst];
    if (!element.classInstallParams) return ERROR_NO_CLASSINSTALL_PARAMS;
    const PropChangeParams& params = *element.classInstallParams;
    // The root cannot be disabled; enabling it is passed on like any other node.
    if (device.devInst == model::kRootHandle && params.stateChange == DICS_DISABLE)
        return ERROR_NOT_DISABLEABLE;
    bool needsRestart = false;
    devices::Change change;
    const WinError e = devices::ChangeNodeState(device.devInst, params.stateChange == DICS_ENABLE,
                                                params.scope, needsRestart, change);
    if (e) return e == ERROR_FILE_NOT_FOUND ? ERROR_NO_SUCH_DEVINST : e;
    // Reported later through GetDeviceInstallParams. Once set, it stays for this device for the
    // life of the set.
    if (needsRestart) element.installParams.flags |= DI_NEEDRESTART;
    return ERROR_SUCCESS;
}

WinError DeviceInfoSet::GetDeviceInstallParams(const DeviceInfoData& device,
                                               DeviceInstallParams& params) const {
    if (!impl_->Holds(device.devInst)) return ERROR_INVALID_PARAMETER;
    // A held device that has never had parameters stored reads as default parameters rather than
    // an error.
    const auto element = impl_->elements.find(device.devInst);
    params =
        element == impl_->elements.end() ? DeviceInstallParams{} : element->second.installParams;
    return ERROR_SUCCESS;
}

WinError DeviceInfoSet::EnumDeviceInfo(DWORD index, DeviceInfoData& data) const {
    // Indexes run from 0 in insertion order; ERROR_NO_MORE_ITEMS marks the end.
    if (index >= impl_->devices.size()) return ERROR_NO_MORE_ITEMS;
    data = impl_->devices[index];
    return ERROR_SUCCESS;
}

WinError DeviceInfoSet::EnumDeviceInterfaces(std::u16string_view interfaceClassGuid, DWORD index,
                                             DeviceInterfaceData& data) const {
    DWORD seen = 0;
    for (const DeviceInterfaceData& candidate : impl_->interfaces) {
        if (!text::EqualsNoCase(candidate.interfaceClassGuid, interfaceClassGuid)) continue;
        // The index counts only interfaces of the requested class. With interfaces A (X), B (Y)
        // and C (X), index 1 for X is C, and index 2 is ERROR_NO_MORE_ITEMS.
        if (seen++ == index) {
            data = candidate;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_NO_MORE_ITEMS;
}

WinError DeviceInfoSet::GetDeviceRegistryProperty(const DeviceInfoData& device, DWORD property,
                                                  DWORD* registryType, void* buffer,
                                                  DWORD bufferSize, DWORD* required) const {
    if (!impl_->Holds(device.devInst)) return ERROR_INVALID_PARAMETER;
    // Setup codes run from 0; 0x25 and above do not exist. The CM_ variant takes codes one higher.
    if (property >= kMaximumProperty) return ERROR_INVALID_REG_PROPERTY;
    model::NodeRow node;
    if (const WinError e = ReadNode(device.devInst, node))
        return e == ERROR_FILE_NOT_FOUND ? ERROR_NO_SUCH_DEVINST : e;
    const std::optional<PropertyValue> value = Property(node, property);
    // A property the node lacks, including an empty text field, is ERROR_INVALID_DATA.
    if (!value) return ERROR_INVALID_DATA;
    const DWORD size = static_cast<DWORD>(value->bytes.size());
    if (registryType) *registryType = value->type;
    // The type and required size are filled in before the size check, so a call with no buffer
    // still learns both.
    if (required) *required = size;
    if (!buffer || bufferSize < size) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, value->bytes.data(), size);
    return ERROR_SUCCESS;
}

WinError DeviceInfoSet::GetDeviceInstanceId(const DeviceInfoData& device, char16_t* buffer,
                                            DWORD bufferChars, DWORD* requiredChars) const {
    if (!impl_->Holds(device.devInst)) return ERROR_INVALID_PARAMETER;
    model::NodeRow node;
    if (const WinError e = ReadNode(device.devInst, node))
        return e == ERROR_FILE_NOT_FOUND ? ERROR_NO_SUCH_DEVINST : e;
    return CopyText(text::ToUtf16(node.instanceId), buffer, bufferChars, requiredChars);
}

WinError DeviceInfoSet::GetDeviceInterfaceDetail(const DeviceInterfaceData& data,
                                                 char16_t* devicePath, DWORD bufferChars,
                                                 DWORD* requiredChars,
                                                 DeviceInfoData* device) const {
    const auto known = std::find_if(impl_->interfaces.begin(), impl_->interfaces.end(),
                                    [&](const DeviceInterfaceData& d) {
                                        return text::EqualsNoCase(d.devicePath, data.devicePath);
                                    });
    // The interface is found by path, compared without regard to case, among the set's own
    // entries; its other fields are not consulted.
    if (known == impl_->interfaces.end()) return ERROR_INVALID_PARAMETER;
    if (device) *device = known->device;
    return CopyText(known->devicePath, devicePath, bufferChars, requiredChars);
}

CONFIGRET CM_Get_Parent(DEVINST& parent, DEVINST devInst) {
    parent = 0;
    if (devInst == 0) return CR_INVALID_DEVNODE;
    model::NodeRow node;
    if (const WinError e = ReadNode(devInst, node)) return NodeFailure(e);
    // The root has parent 0, so asking for its parent is CR_NO_SUCH_DEVNODE.
    if (node.parent == 0) return CR_NO_SUCH_DEVNODE;
    parent = node.parent;
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Child(DEVINST& child, DEVINST devInst) {
    child = 0;
    if (devInst == 0) return CR_INVALID_DEVNODE;
    std::vector<DWORD> children;
    model::NodeRow node;
    const WinError e = model::WithDb(false, [&](sqlite3* db) {
        // Reading the node first makes an unknown handle CR_NO_SUCH_DEVNODE by way of NodeFailure,
        // rather than a node that merely has no children.
        if (const WinError read = model::ReadNode(db, devInst, node)) return read;
        return model::ReadChildren(db, devInst, children);
    });
    if (e) return NodeFailure(e);
    if (children.empty()) return CR_NO_SUCH_DEVNODE;
    // The first child in the order ReadChildren returns.
    child = children.front();
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Sibling(DEVINST& sibling, DEVINST devInst) {
    sibling = 0;
    if (devInst == 0) return CR_INVALID_DEVNODE;
    std::vector<DWORD> children;
    model::NodeRow node;
    const WinError e = model::WithDb(false, [&](sqlite3* db) {
        if (const WinError read = model::ReadNode(db, devInst, node)) return read;
        // The root has no parent and so no siblings: the list stays empty and the lookup below
        // finds nothing.
        return node.parent ? model::ReadChildren(db, node.parent, children) : ERROR_SUCCESS;
    });
    if (e) return NodeFailure(e);
    // upper_bound needs the parent's children in ascending handle order; it yields the next higher
    // handle. With children {5, 9, 12}, node 9 gives 12, and node 12 gives CR_NO_SUCH_DEVNODE.
    const auto next = std::upper_bound(children.begin(), children.end(), devInst);
    if (next == children.end()) return CR_NO_SUCH_DEVNODE;
    sibling = *next;
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_ID_Size(DWORD& chars, DEVINST devInst) {
    chars = 0;
    if (devInst == 0) return CR_INVALID_DEVNODE;
    model::NodeRow node;
    if (const WinError e = ReadNode(devInst, node)) return NodeFailure(e);
    // The length in UTF-16 units, without the terminator.
    chars = static_cast<DWORD>(text::ToUtf16(node.instanceId).size());
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_ID(DEVINST devInst, char16_t* buffer, DWORD bufferChars) {
    if (!buffer) return CR_INVALID_POINTER;
    if (devInst == 0) return CR_INVALID_DEVNODE;
    model::NodeRow node;
    if (const WinError e = ReadNode(devInst, node)) return NodeFailure(e);
    const std::u16string id = text::ToUtf16(node.instanceId);
    // As documented: the id is terminated only when the buffer has room for the terminator.
    if (bufferChars < id.size()) return CR_BUFFER_SMALL;
    std::copy(id.begin(), id.end(), buffer);
    // For a ten-character id: 9 characters is CR_BUFFER_SMALL, 10 copies the id unterminated, and
    // 11 or more adds the terminator.
    if (bufferChars > id.size()) buffer[id.size()] = u'\0';
    return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_Status(DWORD& status, DWORD& problem, DEVINST devInst) {
    status = 0;
    problem = 0;
    if (devInst == 0) return CR_INVALID_DEVNODE;
    model::NodeRow node;
    if (const WinError e = ReadNode(devInst, node)) return NodeFailure(e);
    status = DN_NT_ENUMERATOR | DN_NT_DRIVER;
    // The root, and any instance id starting with "ROOT\", count as root-enumerated.
    if (node.handle == model::kRootHandle || node.instanceId.rfind("ROOT\\", 0) == 0)
        status |= DN_ROOT_ENUMERATED;
    if (node.handle != model::kRootHandle) status |= DN_DISABLEABLE;
    if (node.capabilities & CM_DEVCAP_REMOVABLE) status |= DN_REMOVABLE;
    // Disabled outranks any stored problem code. Only a node with neither is marked loaded and
    // started.
    if (node.disabled) {
        status |= DN_HAS_PROBLEM;
        problem = CM_PROB_DISABLED;
    } else if (node.problem != 0) {
        status |= DN_HAS_PROBLEM;
        problem = node.problem;
    } else {
        status |= DN_DRIVER_LOADED | DN_STARTED;
    }
    if (node.needsRestart) status |= DN_NEED_RESTART;
    return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_Registry_Property(DEVINST devInst, DWORD property, DWORD* registryType,
                                           void* buffer, DWORD* bufferSize) {
    // bufferSize is in and out: it gives the buffer's size in bytes and always returns the
    // property's size.
    if (!bufferSize) return CR_INVALID_POINTER;
    if (devInst == 0) return CR_INVALID_DEVNODE;
    // CM codes are Setup codes plus one, so 1 to 0x25 map to SPDRP 0 to 0x24. Code 0 has no
    // property.
    if (property == 0 || property > kMaximumProperty) return CR_NO_SUCH_VALUE;
    model::NodeRow node;
    if (const WinError e = ReadNode(devInst, node)) return NodeFailure(e);
    const std::optional<PropertyValue> value = Property(node, property - 1);
    if (!value) return CR_NO_SUCH_VALUE;
    const DWORD size = static_cast<DWORD>(value->bytes.size());
    if (registryType) *registryType = value->type;
    // A null buffer or a short one is CR_BUFFER_SMALL, with the needed size written back and the
    // type already reported.
    if (!buffer || *bufferSize < size) {
        *bufferSize = size;
        return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, value->bytes.data(), size);
    *bufferSize = size;
    return CR_SUCCESS;
}

CONFIGRET CM_Locate_DevNode(DEVINST& devInst, std::u16string_view instanceId) {
    devInst = 0;
    // An empty id names the root and is answered without reading the model.
    if (instanceId.empty()) {
        devInst = model::kRootHandle;
        return CR_SUCCESS;
    }
    model::NodeRow node;
    const WinError e = model::WithDb(
        false, [&](sqlite3* db) { return model::FindNode(db, text::ToUtf8(instanceId), node); });
    if (e) return NodeFailure(e);
    devInst = node.handle;
    return CR_SUCCESS;
}

}  // namespace plat::setup
