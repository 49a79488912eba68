/*
 * Parses device-template JSON into DeviceTemplate values and rejects a template with an unknown
 * field, a wrong type, a value out of range, a malformed GUID, a repeated instance id or an
 * unknown placeholder. Every check throws Mistake, and ParseTemplate turns that into a false
 * return with the text in `message`. Parse reads the root, ParseNode recurses through the node
 * tree, and ParseVolume resolves each volume's storage key against the device tree already parsed.
 * Only after all parsing are instance ids and placeholders checked over the device tree and each
 * volume's own node. LoadTemplates reads a folder's .json files in sorted order through
 * LoadTemplate.
 */
#include "platform/sim/device_template.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/guid.h"
#include "platform/text.h"

namespace plat::devices {

namespace {

using nlohmann::json;

// Class GUID that ParseNode compares a node's normalised classGuid with before it accepts
// "mediaSubType".
const std::string kNetClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

// A mistake in a template, with where it is.
struct Mistake {
    // Already prefixed with the place, so ParseTemplate passes it on unchanged.
    std::string text;
};

// Never returns: every parse error unwinds to ParseTemplate, so no helper needs an error path of
// its own.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    throw Mistake{where + ": " + what};
}

// Rejects any key not in `allowed`, so a misspelt optional field fails instead of being silently
// dropped.
void CheckKeys(const json& object, const std::string& where,
               std::initializer_list<std::string_view> allowed) {
    if (!object.is_object()) Fail(where, "must be an object");
    for (const auto& [key, value] : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            Fail(where, "unknown field \"" + key + "\"");
    }
}

// A missing optional key gives an empty string, so callers cannot tell absent from "". A present
// key must be a string even when optional.
std::string Text(const json& object, const char* key, const std::string& where, bool required) {
    const auto it = object.find(key);
    if (it == object.end()) {
        if (required) Fail(where, std::string("missing \"") + key + "\"");
        return {};
    }
    if (!it->is_string()) Fail(where, std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
}

// Absent means an empty list. Each item must be a non-empty string, so [""] or [1] fails the whole
// template.
std::vector<std::string> Texts(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) return {};
    if (!it->is_array()) Fail(where, std::string("\"") + key + "\" must be a list of strings");
    std::vector<std::string> items;
    for (const json& item : *it) {
        if (!item.is_string() || item.get<std::string>().empty())
            Fail(where, std::string("\"") + key + "\" must be a list of non-empty strings");
        items.push_back(item.get<std::string>());
    }
    return items;
}

// `fallback` is returned unchecked when the key is absent, and callers use an out-of-range
// fallback such as -1 to detect a missing required number. A present value must be an integer
// within [low, high] inclusive, so 1.0 fails as not whole.
std::int64_t Number(const json& object, const char* key, const std::string& where,
                    std::int64_t fallback, std::int64_t low, std::int64_t high) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_number_integer())
        Fail(where, std::string("\"") + key + "\" must be a whole number");
    const std::int64_t value = it->get<std::int64_t>();
    if (value < low || value > high)
        Fail(where, std::string("\"") + key + "\" is out of range (" + std::to_string(value) + ")");
    return value;
}

// Absent means false; a present non-boolean such as 1 or "true" fails.
bool Flag(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) return false;
    if (!it->is_boolean()) Fail(where, std::string("\"") + key + "\" must be true or false");
    return it->get<bool>();
}

// Parses and re-prints the GUID, so the stored text is GuidToString's form of it whatever spelling
// the file used. String comparisons with fixed GUID texts later see one form. Empty (absent and
// optional) passes through unparsed.
std::string ClassGuid(const json& object, const char* key, const std::string& where,
                      bool required) {
    const std::string value = Text(object, key, where, required);
    if (value.empty()) return value;
    GUID guid;
    if (!GuidFromString(text::ToUtf16(value), guid))
        Fail(where, "\"" + value + "\" is not a braced GUID");
    return text::ToUtf8(GuidToString(guid));
}

// Maps the three accepted names; anything else, including a case variant like "Disk", fails.
model::StorageKind Kind(const std::string& name, const std::string& where) {
    if (name == "disk") return model::StorageKind::Disk;
    if (name == "cdrom") return model::StorageKind::CdRom;
    if (name == "floppy") return model::StorageKind::Floppy;
    Fail(where, "storage \"kind\" must be disk, cdrom or floppy, not \"" + name + "\"");
}

// Device trees are a few levels deep; a limit keeps a template from nesting its nodes until the
// recursion below runs out of stack.
constexpr int kMaxNodeDepth = 16;

// `depth` counts levels below the root node passed in. The check lets depths 0 through 16 parse,
// and the first child at 17 fails.
NodeTemplate ParseNode(const json& object, const std::string& where, int depth = 0) {
    if (depth > kMaxNodeDepth)
        Fail(where, "nodes nest deeper than " + std::to_string(kMaxNodeDepth) + " levels");
    CheckKeys(object, where,
              {"key",          "instanceId",    "class",        "classGuid",    "service",
               "hardwareIds",  "compatibleIds", "description",  "friendlyName", "manufacturer",
               "location",     "pdo",           "upperFilters", "lowerFilters", "capabilities",
               "needsRestart", "mediaSubType",  "storage",      "interfaces",   "children"});
    NodeTemplate node;
    node.key = Text(object, "key", where, false);
    model::NodeRow& row = node.row;
    // Required, so an absent id fails here before `here` is built from it.
    row.instanceId = Text(object, "instanceId", where, true);
    // Messages for this node and its storage part name the node's id. Children are parsed with
    // `where`, not `here`, so a child's messages carry only the source and its own id.
    const std::string here = where + " " + row.instanceId;
    // Needs a backslash not at either end: "USB\VID_1\5" passes, "USB\" and "\X" fail. An empty id
    // already fails the find test, so front() and back() never see an empty string.
    if (row.instanceId.find('\\') == std::string::npos || row.instanceId.front() == '\\' ||
        row.instanceId.back() == '\\')
        Fail(here, "an instance id is ENUMERATOR\\DEVICE\\INSTANCE");
    row.className = Text(object, "class", here, true);
    row.classGuid = ClassGuid(object, "classGuid", here, true);
    row.service = Text(object, "service", here, false);
    row.hardwareIds = Texts(object, "hardwareIds", here);
    row.compatibleIds = Texts(object, "compatibleIds", here);
    row.description = Text(object, "description", here, true);
    row.friendlyName = Text(object, "friendlyName", here, false);
    row.manufacturer = Text(object, "manufacturer", here, false);
    row.location = Text(object, "location", here, false);
    row.pdoName = Text(object, "pdo", here, false);
    row.upperFilters = Texts(object, "upperFilters", here);
    row.lowerFilters = Texts(object, "lowerFilters", here);
    // The range 0..0xFFFFFFFF makes the cast to DWORD lossless.
    row.capabilities = static_cast<DWORD>(Number(object, "capabilities", here, 0, 0, 0xFFFFFFFF));
    // A driver that cannot be stopped or started without a restart of Windows.
    row.needsRestart = Flag(object, "needsRestart", here);
    // The class test uses the normalised classGuid, so only a node of the network class may carry
    // a medium subtype.
    if (object.contains("mediaSubType")) {
        if (row.classGuid != kNetClass)
            Fail(here, "\"mediaSubType\" belongs to a network adapter (class Net)");
        node.mediaSubType =
            static_cast<DWORD>(Number(object, "mediaSubType", here, 0, 0, 0xFFFFFFFF));
    }
    // A node with no "storage" object keeps the row's default kind, which ParseVolume treats as no
    // storage part.
    if (const auto storage = object.find("storage"); storage != object.end()) {
        const std::string at = here + " storage";
        CheckKeys(*storage, at,
                  {"kind", "vendor", "product", "revision", "serial", "busType", "removable"});
        row.storage.kind = Kind(Text(*storage, "kind", at, true), at);
        row.storage.vendor = Text(*storage, "vendor", at, false);
        row.storage.product = Text(*storage, "product", at, false);
        row.storage.revision = Text(*storage, "revision", at, false);
        row.storage.serial = Text(*storage, "serial", at, false);
        // busType is limited to 0..0x7F; absent gives 0.
        row.storage.busType = static_cast<DWORD>(Number(*storage, "busType", at, 0, 0, 0x7F));
        row.storage.removable = Flag(*storage, "removable", at);
    }
    // Each interface must be a braced GUID string and is stored normalised like classGuid.
    if (const auto interfaces = object.find("interfaces"); interfaces != object.end()) {
        if (!interfaces->is_array()) Fail(here, "\"interfaces\" must be a list of GUIDs");
        for (const json& item : *interfaces) {
            GUID guid;
            if (!item.is_string() || !GuidFromString(text::ToUtf16(item.get<std::string>()), guid))
                Fail(here, "\"interfaces\" must be a list of braced GUIDs");
            node.interfaces.push_back(text::ToUtf8(GuidToString(guid)));
        }
    }
    if (const auto children = object.find("children"); children != object.end()) {
        if (!children->is_array()) Fail(here, "\"children\" must be a list of nodes");
        // Recursion is bounded by kMaxNodeDepth through depth + 1.
        for (const json& child : *children)
            node.children.push_back(ParseNode(child, where, depth + 1));
    }
    return node;
}

// Depth-first, parent before children: the first node in that order with the key wins. Keys are
// not checked for uniqueness, so a repeated key resolves to its first holder.
const NodeTemplate* FindKey(const NodeTemplate& node, const std::string& key) {
    if (node.key == key) return &node;
    for (const NodeTemplate& child : node.children) {
        if (const NodeTemplate* found = FindKey(child, key)) return found;
    }
    return nullptr;
}

// Ids are compared case-folded, so "USB\A\1" and "usb\a\1" count as the same id. Placeholders are
// still unexpanded here, so two ids that differ only after expansion are not caught.
void CollectIds(const NodeTemplate& node, std::set<std::string>& seen, const std::string& where) {
    if (!seen.insert(text::FoldCaseUtf8(node.row.instanceId)).second)
        Fail(where, "instance id " + node.row.instanceId + " appears twice");
    for (const NodeTemplate& child : node.children) CollectIds(child, seen, where);
}

// Every '%' of the texts must start a known placeholder.
void CheckPlaceholders(const std::string& value, const std::string& where) {
    // Each '%' must begin one of these names exactly. "%vid%x" passes, but a lone "%", "%%" or
    // "100%" fails.
    static const std::string_view kKnown[] = {"%vid%", "%pid%", "%serial%", "%unique%", "%guid%"};
    for (size_t at = value.find('%'); at != std::string::npos; at = value.find('%', at)) {
        const auto known = std::find_if(std::begin(kKnown), std::end(kKnown), [&](auto name) {
            return value.compare(at, name.size(), name) == 0;
        });
        if (known == std::end(kKnown)) Fail(where, "unknown placeholder in \"" + value + "\"");
        // Skips past the matched name so its closing '%' is not taken as the start of another.
        // With "%vid%&%pid%" the scan resumes after "%vid%" and finds "%pid%".
        at += known->size();
    }
}

// Checks only these six text fields and the two id lists; a '%' in, for example, manufacturer or
// service is not examined.
void CheckNodePlaceholders(const NodeTemplate& node, const std::string& where) {
    const model::NodeRow& r = node.row;
    for (const std::string* value : {&r.instanceId, &r.description, &r.friendlyName, &r.location,
                                     &r.pdoName, &r.storage.serial})
        CheckPlaceholders(*value, where);
    for (const auto* list : {&r.hardwareIds, &r.compatibleIds}) {
        for (const std::string& value : *list) CheckPlaceholders(value, where);
    }
    for (const NodeTemplate& child : node.children) CheckNodePlaceholders(child, where);
}

// `device` must be the fully parsed device tree, because the storage key is looked up in it.
VolumeTemplate ParseVolume(const json& object, const NodeTemplate& device,
                           const std::string& where) {
    CheckKeys(object, where,
              {"storage", "node", "partition", "offset", "size", "driveType", "fileSystem", "label",
               "letter", "backing", "guid", "system"});
    VolumeTemplate volume;
    volume.storage = Text(object, "storage", where, true);
    // Only the device tree is searched, not the nodes of other volumes, so a volume cannot live on
    // another volume's node.
    const NodeTemplate* storage = FindKey(device, volume.storage);
    if (!storage) Fail(where, "no node has the key \"" + volume.storage + "\"");
    if (storage->row.storage.kind == model::StorageKind::None)
        Fail(where, "node \"" + volume.storage + "\" has no \"storage\" part");
    if (const auto node = object.find("node"); node != object.end()) {
        // A volume's own node is parsed with depth starting again at 0; its ids are checked later
        // together with the device tree's.
        volume.node = ParseNode(*node, where + " node");
    }
    // Absent gives partition 1; an explicit value must be within 0..128.
    volume.partition = static_cast<DWORD>(Number(object, "partition", where, 1, 0, 128));
    volume.offset = Number(object, "offset", where, 0, 0, INT64_MAX);
    // The fallback -1 is outside the range, so it only appears when "size" is absent and is
    // reported as missing. 0 is an accepted size.
    volume.size = Number(object, "size", where, -1, 0, INT64_MAX);
    if (volume.size < 0) Fail(where, "missing \"size\"");
    // An absent driveType gives -1, which casts to 0xFFFFFFFF and fails the 2/3/5 test with the
    // same message as a wrong value.
    volume.driveType = static_cast<DWORD>(Number(object, "driveType", where, -1, 0, 255));
    if (volume.driveType != 2 && volume.driveType != 3 && volume.driveType != 5)
        Fail(where, "\"driveType\" must be 2 (removable), 3 (fixed) or 5 (CD-ROM)");
    volume.fileSystem = Text(object, "fileSystem", where, false);
    volume.label = Text(object, "label", where, false);
    volume.letter = Text(object, "letter", where, false);
    // Exactly one letter: "F" passes, "F:" and "1" fail.
    if (!volume.letter.empty() &&
        (volume.letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(volume.letter[0]))))
        Fail(where, "\"letter\" must be one letter");
    volume.backing = Text(object, "backing", where, false);
    volume.guid = ClassGuid(object, "guid", where, false);
    volume.system = Flag(object, "system", where);
    // Without a node of its own, the storage node itself must list this interface GUID. The
    // comparison works on the normalised texts stored by ParseNode.
    if (!volume.node && storage->interfaces.end() ==
                            std::find(storage->interfaces.begin(), storage->interfaces.end(),
                                      "{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}"))
        Fail(where, "a volume without its own node needs the volume interface on \"" +
                        volume.storage + "\"");
    return volume;
}

// Order matters: the device tree is parsed before volumes, which resolve keys in it, and id and
// placeholder checks run only once every node exists.
DeviceTemplate Parse(const json& root, const std::string& source) {
    CheckKeys(root, source, {"name", "type", "summary", "attach", "defaults", "device", "volumes"});
    DeviceTemplate result;
    result.name = Text(root, "name", source, true);
    // An absent "type" gives -1, whose DWORD cast 0xFFFFFFFF no value within 0..34 can equal, so
    // the test below detects absence.
    result.type = static_cast<DWORD>(Number(root, "type", source, -1, 0, 34));
    if (result.type == static_cast<DWORD>(-1)) Fail(source, "missing \"type\"");
    result.summary = Text(root, "summary", source, false);
    result.attach = Text(root, "attach", source, false);
    // An explicit "" is treated like an absent "attach" and becomes "root".
    if (result.attach.empty()) result.attach = "root";
    if (result.attach != "root" && result.attach != "usb")
        Fail(source, "\"attach\" must be root or usb");
    if (const auto defaults = root.find("defaults"); defaults != root.end()) {
        CheckKeys(*defaults, source + " defaults", {"vid", "pid", "serial"});
        // Empty values are not stored, so an empty default behaves as if absent.
        for (const char* key : {"vid", "pid", "serial"}) {
            const std::string value = Text(*defaults, key, source + " defaults", false);
            if (!value.empty()) result.defaults[key] = value;
        }
    }
    const auto device = root.find("device");
    if (device == root.end()) Fail(source, "missing \"device\"");
    result.device = ParseNode(*device, source);
    if (const auto volumes = root.find("volumes"); volumes != root.end()) {
        if (!volumes->is_array()) Fail(source, "\"volumes\" must be a list");
        // Volumes are numbered from 1 in messages: the third is "<source> volume 3".
        for (size_t i = 0; i < volumes->size(); ++i)
            result.volumes.push_back(ParseVolume((*volumes)[i], result.device,
                                                 source + " volume " + std::to_string(i + 1)));
    }
    // One set spans the device tree and all volume nodes, so an id repeated between a volume node
    // and the device tree is rejected too.
    std::set<std::string> ids;
    CollectIds(result.device, ids, source);
    CheckNodePlaceholders(result.device, source);
    for (const VolumeTemplate& volume : result.volumes) {
        if (volume.node) {
            CollectIds(*volume.node, ids, source);
            CheckNodePlaceholders(*volume.node, source);
        }
    }
    return result;
}

}  // namespace

bool ParseTemplate(std::string_view jsonText, const std::string& source, DeviceTemplate& result,
                   std::string& message) {
    try {
        // JSON syntax errors throw json::exception; check failures throw Mistake. `result` is only
        // assigned when Parse completes.
        result = Parse(json::parse(jsonText), source);
        return true;
    } catch (const Mistake& mistake) {
        message = mistake.text;
    } catch (const json::exception& e) {
        // Library errors carry no place of their own, so the source is prefixed here.
        message = source + ": " + e.what();
    }
    return false;
}

// Opened in binary so the bytes reach the JSON parser unchanged; the file path serves as the
// source prefix of messages.
bool LoadTemplate(const std::filesystem::path& file, DeviceTemplate& result, std::string& message) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        message = file.string() + ": cannot be read";
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return ParseTemplate(content.str(), file.string(), result, message);
}

// Resolves /proc/self/exe to the running executable's path and takes its folder.
std::filesystem::path TemplatesFolder() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return self.parent_path() / "devices";
}

// `templates` is cleared first, and on failure it keeps the templates loaded before the broken
// file.
bool LoadTemplates(const std::filesystem::path& folder, std::vector<DeviceTemplate>& templates,
                   std::string& message) {
    templates.clear();
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // Iteration stops at the first error, and the check below reports it; a folder that cannot be
    // opened fails the same way.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().extension() == ".json") files.push_back(it->path());
    }
    if (ec) {
        message = folder.string() + ": " + ec.message();
        return false;
    }
    // Sorting by path makes the load order, and so the list order, independent of directory
    // enumeration order.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        DeviceTemplate parsed;
        if (!LoadTemplate(file, parsed, message)) return false;
        // A file's stem must equal its "name": "stick.json" must say "name": "stick".
        if (parsed.name != file.stem().string()) {
            message = file.string() + ": \"name\" is \"" + parsed.name +
                      "\" but the file is named after \"" + file.stem().string() + "\"";
            return false;
        }
        templates.push_back(std::move(parsed));
    }
    return true;
}

}  // namespace plat::devices
