/*
 * Plugs simulated devices into the model and unplugs them again. Plug checks the options against
 * the device template and sizes the partitions. It plans each volume's GUID and backing folder
 * under media/, then creates and fills those folders. An Installer then writes the node tree,
 * interfaces, network connection keys and volumes inside one model::WithDb call, and any failure
 * removes the folders this plug made. Unplug reads the plugged node's subtree, queues removal
 * broadcasts, deletes the subtree and then its media folders. Both fill a Change with letters and
 * broadcasts, end it with a nodes-changed broadcast and resync the drive links afterwards.
 */
#include "platform/sim/device_sim.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <set>

#include "platform/guid.h"
#include "platform/host_folders.h"
#include "platform/model/devtree_store.h"
#include "platform/model/drive_links.h"
#include "platform/model/model.h"
#include "platform/sim/net_connections.h"
#include "platform/sqlite_stmt.h"
#include "platform/text.h"

namespace plat::devices {

namespace fs = std::filesystem;

namespace {

const std::string kVolumeInterface = "{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}";

// Upper-case hexadecimal, zero-padded to at least `digits`; Hex(0x6C, 8) gives "0000006C". The
// 20-byte buffer holds the 16 digits of any 64-bit value plus the terminator.
std::string Hex(std::uint64_t value, int digits) {
    char text[20];
    std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// Fills a GUID from the generator and stamps the RFC 4122 version 4 nibble into Data3 and the
// variant bits 10 into the top of Data4[0], as a random GUID carries.
std::string RandomGuid(std::mt19937_64& random) {
    GUID guid;
    guid.Data1 = static_cast<DWORD>(random());
    guid.Data2 = static_cast<std::uint16_t>(random());
    guid.Data3 = static_cast<std::uint16_t>((random() & 0x0FFF) | 0x4000);
    for (auto& byte : guid.Data4) byte = static_cast<std::uint8_t>(random());
    guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
    return text::ToUtf8(GuidToLowerString(guid));  // braced
}

// "0781" from 1 to 4 hexadecimal digits; empty when `value` is not that.
std::string HexId(const std::string& value) {
    // Pads to four digits and upper-cases them: "781" gives "0781" and "abc" gives "0ABC", while
    // "12345" or "7g" give an empty string.
    if (value.empty() || value.size() > 4) return {};
    for (const char c : value) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    }
    std::string id = std::string(4 - value.size(), '0') + value;
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

// Replaces every occurrence of each placeholder, taking them in the map's key order. The search
// resumes after the inserted text, so a replacement that contains its own placeholder cannot loop.
// For example, "USB\VID_%vid%" with %vid% set to "0781" gives "USB\VID_0781".
std::string Replace(std::string value, const std::map<std::string, std::string>& values) {
    for (const auto& [name, replacement] : values) {
        for (size_t at = value.find(name); at != std::string::npos;
             at = value.find(name, at + replacement.size()))
            value.replace(at, name.size(), replacement);
    }
    return value;
}

// Only these text fields and the two id lists take placeholders; every other field of the row is
// left as the template gave it.
void Fill(model::NodeRow& row, const std::map<std::string, std::string>& values) {
    for (std::string* text : {&row.instanceId, &row.description, &row.friendlyName, &row.location,
                              &row.pdoName, &row.storage.serial})
        *text = Replace(*text, values);
    for (auto* list : {&row.hardwareIds, &row.compatibleIds}) {
        for (std::string& text : *list) text = Replace(text, values);
    }
}

// A refusal: the message is for the user, the code for the caller.
struct Refusal {
    WinError code = ERROR_SUCCESS;
    std::string message;
    // Returns the code so that a caller can refuse and return in one statement.
    WinError Set(WinError c, std::string m) {
        code = c;
        message = std::move(m);
        return c;
    }
};

// One volume to install. `source` points into the vector of volume templates that Plug sized, so
// that vector must stay unchanged until the install ends.
struct Planned {
    const VolumeTemplate* source;
    std::string guid;     // braced, lower case
    std::string backing;  // relative to the model root; empty without a medium
    // True only when this plug made the backing folder; RemoveBacking deletes no other.
    bool created = false;
};

constexpr char kMediaFolder[] = "media/";

// A folder kept by the medium's identity is two levels below media/; a folder of a medium that
// has none is one.
bool KeptBacking(const std::string& backing) {
    // "media/usb_stick_0781_5567_ABC1/1" holds a '/' after the six-character prefix and so is
    // kept, while "media/" followed by a bare GUID is not.
    const size_t prefix = std::strlen(kMediaFolder);
    return backing.rfind(kMediaFolder, 0) == 0 && backing.find('/', prefix) != std::string::npos;
}

// The folder name of a device's identity; empty for a device without a serial number.
std::string IdentityFolder(const std::string& templateName,
                           const std::map<std::string, std::string>& values) {
    // Plug erases empty values beforehand, so a missing or empty serial gives no identity, and a
    // missing vid or pid shows as "-".
    const auto serial = values.find("%serial%");
    if (serial == values.end() || serial->second.empty()) return {};
    auto part = [&](const char* name) {
        const auto found = values.find(name);
        return found == values.end() || found->second.empty() ? std::string("-") : found->second;
    };
    // Instance ids compare without regard to case, so a serial number does too.
    std::string folded = serial->second;
    for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A '/' in the template name would add a folder level and break KeptBacking's count. For
    // example, "usb/stick" with vid 0781, no pid and serial "abc1" gives "usb_stick_0781_-_ABC1".
    std::string name = templateName;
    std::replace(name.begin(), name.end(), '/', '_');
    return name + "_" + part("%vid%") + "_" + part("%pid%") + "_" + folded;
}

// Bytes the regular files below `folder` hold (links are copied as links, not followed).
std::uintmax_t FolderBytes(const fs::path& folder) {
    // A folder that does not exist, or an error while walking it, ends the walk with the bytes
    // counted so far, possibly zero.
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sizeError;
        // is_regular_file follows links, so the symlink test is what keeps a link to a file from
        // being counted at the size of its target.
        if (it->is_regular_file(sizeError) && !it->is_symlink(sizeError)) {
            const std::uintmax_t size = it->file_size(sizeError);
            if (!sizeError) total += size;
        }
    }
    return total;
}

// Writes one device into the model through the open database handle. It keeps local copies of the
// nodes and volumes so that numbers, letters and storage lookups also see the rows this same run
// inserted. Broadcasts and the top instance id go into the shared Change, and refusals with a user
// message go into the shared Refusal.
class Installer {
public:
    Installer(sqlite3* db, const std::map<std::string, std::string>& values,
              std::mt19937_64& random, Change& change, Refusal& refusal)
        : db_(db), values_(values), random_(random), change_(change), refusal_(refusal) {}

    WinError Run(const DeviceTemplate& device, std::vector<Planned>& volumes,
                 const PlugOptions& options) {
        // Backings of both live and parked volumes are recorded, so a kept medium cannot be
        // plugged twice even while its first copy sits on a disabled node.
        if (const WinError e = model::ReadNodes(db_, nodes_)) return e;
        if (const WinError e = model::ReadVolumes(db_, existingVolumes_)) return e;
        std::vector<model::VolumeRow> parked;
        if (const WinError e = model::ReadParkedVolumes(db_, parked)) return e;
        for (const model::VolumeRow& volume : existingVolumes_)
            usedBackings_.insert(volume.backing);
        for (const model::VolumeRow& volume : parked) usedBackings_.insert(volume.backing);
        // A USB device hangs below the first node whose service is USBHUB3. Any other attach, or a
        // model without such a hub, puts the device under the root.
        DWORD parent = model::kRootHandle;
        if (device.attach == "usb") {
            for (const model::NodeRow& node : nodes_) {
                if (text::EqualsNoCaseAscii(node.service, "USBHUB3")) {
                    parent = node.handle;
                    break;
                }
            }
        }
        DWORD top = 0;
        // Only the top node is marked plugged, and only when the device is not a built-in one;
        // Unplug accepts nothing else.
        if (const WinError e = AddNode(device.device, parent, !options.builtIn, top)) return e;
        for (size_t i = 0; i < volumes.size(); ++i) {
            // A requested letter goes to the first planned volume only; the others take their
            // template letter or the first free one.
            if (const WinError e = AddVolume(volumes[i], i == 0 ? options.letter : "")) return e;
        }
        return ERROR_SUCCESS;
    }

private:
    WinError AddNode(const NodeTemplate& node, DWORD parent, bool plugged, DWORD& handle) {
        model::NodeRow row = node.row;
        Fill(row, values_);
        // A placeholder still left after Fill means its value was empty and erased. The refusal
        // names the option by cutting the percent signs, so "%serial%" becomes "--serial".
        for (const std::string* text : {&row.instanceId, &row.storage.serial}) {
            for (const char* name : {"%vid%", "%pid%", "%serial%"}) {
                if (text->find(name) != std::string::npos)
                    return refusal_.Set(ERROR_INVALID_PARAMETER,
                                        std::string("this device needs --") +
                                            std::string(name + 1, std::strlen(name) - 2));
            }
        }
        row.parent = parent;
        row.plugged = plugged;
        // A default device name counts up from 0x60 with the number of nodes known, so with 12
        // nodes it is "\Device\0000006C".
        if (row.pdoName.empty()) row.pdoName = "\\Device\\" + Hex(0x60 + nodes_.size(), 8);
        if (row.storage.kind != model::StorageKind::None) row.storage.number = FreeNumber(row);
        if (const WinError e = model::InsertNode(db_, row)) {
            // The insert reports ERROR_ALREADY_EXISTS for an instance id the model already has,
            // which for a plugged device means the same identity is already there.
            if (e == ERROR_ALREADY_EXISTS)
                return refusal_.Set(e, "device " + row.instanceId + " is already plugged");
            return e;
        }
        handle = row.handle;
        // Nodes are inserted top first, so the Change names the device's top node.
        if (change_.instanceId.empty()) change_.instanceId = row.instanceId;
        nodes_.push_back(row);
        // Template keys map to handles so that AddVolume can find a volume's storage node. A later
        // node with the same key replaces an earlier one.
        keys_[node.key.empty() ? "" : node.key] = row.handle;
        for (const std::string& guid : node.interfaces) {
            const model::InterfaceRow iface{model::InterfacePath(row.instanceId, guid), guid,
                                            row.handle};
            if (const WinError e = model::InsertInterface(db_, iface)) return e;
            notify::Broadcast arrival;
            arrival.event = notify::DBT_DEVICEARRIVAL;
            arrival.deviceType = notify::DBT_DEVTYP_DEVICEINTERFACE;
            arrival.deviceInterfaceName = text::ToUtf16(iface.symbolicLink);
            arrival.interfaceClassGuid = text::ToUtf16(guid);
            change_.broadcasts.push_back(arrival);
        }
        if (node.mediaSubType) {
            // Windows names an adapter's key after its own GUID for the adapter, in upper case.
            std::string adapter = RandomGuid(random_);
            // Upper-cased braced GUID, which becomes the adapter's connection key name.
            for (char& c : adapter)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (const WinError e =
                    net::AddConnectionKey(adapter, *node.mediaSubType, row.instanceId))
                return e;
        }
        // Children are added depth first after their parent and its interfaces, so arrival
        // broadcasts come parent before child.
        for (const NodeTemplate& child : node.children) {
            DWORD childHandle = 0;
            if (const WinError e = AddNode(child, row.handle, false, childHandle)) return e;
        }
        return ERROR_SUCCESS;
    }

    // Smallest number not taken by a node of the same storage kind; with CD-ROMs numbered 0 and 1
    // a new one gets 2. The row itself is not in nodes_ yet, so it never counts against itself.
    int FreeNumber(const model::NodeRow& row) const {
        std::set<int> used;
        for (const model::NodeRow& node : nodes_) {
            if (node.storage.kind == row.storage.kind) used.insert(node.storage.number);
        }
        int number = 0;
        while (used.count(number)) ++number;
        return number;
    }

    WinError AddVolume(Planned& planned, const std::string& requestedLetter) {
        const VolumeTemplate& source = *planned.source;
        // keys_ only holds nodes of this run, so a volume can only sit on storage that the same
        // device brought; otherwise the template is refused as invalid data.
        const auto storage = keys_.find(source.storage);
        const model::NodeRow* storageNode = nullptr;
        for (const model::NodeRow& node : nodes_) {
            if (storage != keys_.end() && node.handle == storage->second) storageNode = &node;
        }
        if (!storageNode) return ERROR_INVALID_DATA;
        // Only identity folders can clash; a folder named by a fresh GUID is new for each plug.
        if (KeptBacking(planned.backing) && usedBackings_.count(planned.backing))
            return refusal_.Set(
                ERROR_ALREADY_EXISTS,
                "a medium with the same identity is plugged already (" + planned.backing + ")");
        model::VolumeRow volume;
        volume.name = "\\\\?\\Volume" + planned.guid + "\\";
        volume.storageNode = storageNode->handle;
        volume.partitionNumber = source.partition;
        volume.offset = source.offset;
        volume.size = source.size;
        volume.driveType = source.driveType;
        volume.fileSystem = source.fileSystem;
        volume.label = source.label;
        // The volume serial is the GUID string's hash cut to 32 bits, so the same GUID always
        // gives the same serial within one build.
        volume.serialNumber = static_cast<DWORD>(std::hash<std::string>{}(planned.guid));
        volume.backing = planned.backing;
        volume.system = source.system;
        const int number = storageNode->storage.number;
        // CD-ROM and floppy volumes reuse their drive's number, and every other kind takes the
        // lowest HarddiskVolume number no volume uses yet, counting from 1.
        switch (storageNode->storage.kind) {
            case model::StorageKind::CdRom:
                volume.dosDevice = "\\Device\\CdRom" + std::to_string(number);
                break;
            case model::StorageKind::Floppy:
                volume.dosDevice = "\\Device\\Floppy" + std::to_string(number);
                break;
            default:
                volume.dosDevice = "\\Device\\HarddiskVolume" + std::to_string(FreeVolumeNumber());
        }
        std::string letter = !requestedLetter.empty() ? requestedLetter : source.letter;
        // An asked-for or template letter must be free or the plug is refused. Without one, the
        // first free letter from E to Y is taken, leaving A to D and Z alone.
        if (!letter.empty()) {
            letter = std::string(1, static_cast<char>(std::toupper(letter[0])));
            if (LetterUsed(letter[0]))
                return refusal_.Set(ERROR_ALREADY_EXISTS, "drive letter " + letter + ": is in use");
        } else {
            for (char c = 'E'; c <= 'Y' && letter.empty(); ++c) {
                if (!LetterUsed(c)) letter = std::string(1, c);
            }
            if (letter.empty())
                return refusal_.Set(ERROR_ALREADY_EXISTS, "no drive letter is free");
        }
        volume.letter = letter;
        // A volume node, when the template has one, sits below its storage node and by default
        // takes the volume's device name as its device object. Without one, the volume points at
        // the storage node itself.
        if (source.node) {
            DWORD handle = 0;
            NodeTemplate node = *source.node;
            if (node.row.pdoName.empty()) node.row.pdoName = volume.dosDevice;
            if (const WinError e = AddNode(node, storageNode->handle, false, handle)) return e;
            volume.volumeNode = handle;
        } else {
            volume.volumeNode = storageNode->handle;
        }
        if (const WinError e = model::InsertVolume(db_, volume)) return e;
        // Recording the volume makes its letter and HarddiskVolume number taken for the next
        // volume of the same device.
        existingVolumes_.push_back(volume);
        change_.letters.push_back(letter + ":");
        notify::Broadcast arrival;
        arrival.event = notify::DBT_DEVICEARRIVAL;
        arrival.deviceType = notify::DBT_DEVTYP_VOLUME;
        // One bit per letter counting from A, so E: gives 1 << 4, that is 0x10.
        arrival.unitMask = 1u << (letter[0] - 'A');
        change_.broadcasts.push_back(arrival);
        return ERROR_SUCCESS;
    }

    // Parked volumes are not checked, so a letter held by a disabled node's volume counts as free.
    bool LetterUsed(char letter) const {
        return std::any_of(existingVolumes_.begin(), existingVolumes_.end(), [&](const auto& v) {
            return v.letter.size() == 1 && std::toupper(v.letter[0]) == std::toupper(letter);
        });
    }

    int FreeVolumeNumber() const {
        int number = 1;
        const std::string prefix = "\\Device\\HarddiskVolume";
        while (std::any_of(existingVolumes_.begin(), existingVolumes_.end(), [&](const auto& v) {
            return v.dosDevice == prefix + std::to_string(number);
        }))
            ++number;
        return number;
    }

    sqlite3* db_;
    const std::map<std::string, std::string>& values_;
    std::mt19937_64& random_;
    Change& change_;
    Refusal& refusal_;
    std::vector<model::NodeRow> nodes_;
    std::vector<model::VolumeRow> existingVolumes_;
    std::map<std::string, DWORD> keys_;
    std::set<std::string> usedBackings_;
};

// A usable serial has 1 to 126 printable ASCII characters with no space. '/' is excluded because
// it would add a folder level to the identity folder, and '%' because it could form a placeholder
// name.
bool Usable(const std::string& serial) {
    return !serial.empty() && serial.size() <= 126 &&
           std::all_of(serial.begin(), serial.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u > 0x20 && u < 0x7F && c != '\\' && c != '/' && c != '%' && c != '#';
           });
}

WinError Fail(std::string& message, WinError code, std::string text) {
    message = std::move(text);
    return code;
}

// --size gives the size of the medium the first volume lives on. The volumes on that medium
// share it in the proportions the template gives them (evenly when it gives none), and each
// partition keeps its gap to the one before it, so partitions never overlap. False when a
// share would be empty.
bool ShareSize(std::vector<VolumeTemplate>& volumes, std::int64_t size) {
    // Only volumes on the same storage as the first one are resized; volumes on other storage keep
    // their template sizes. The vector's order is unchanged, only the pointers are sorted.
    std::vector<VolumeTemplate*> sharing;
    for (VolumeTemplate& volume : volumes) {
        if (volume.storage == volumes.front().storage) sharing.push_back(&volume);
    }
    std::sort(sharing.begin(), sharing.end(),
              [](const auto* a, const auto* b) { return a->offset < b->offset; });
    // Long double keeps the product of two byte counts without overflow; the last share takes
    // whatever the rounding leaves.
    long double templateTotal = 0;
    for (const VolumeTemplate* volume : sharing) templateTotal += volume->size;
    std::int64_t given = 0;
    std::int64_t previousEnd = sharing.front()->offset;
    std::int64_t templateEnd = sharing.front()->offset;
    // Template A at offset 10 with size 30 and B at offset 50 with size 10, shared over 80, give A
    // 80*30/40 = 60 at offset 10. B gets the remaining 20 at offset 70 + 10 = 80, keeping its gap
    // of 10. With no template sizes, 10 over three volumes gives 3, 3 and 4.
    for (size_t i = 0; i < sharing.size(); ++i) {
        VolumeTemplate& volume = *sharing[i];
        std::int64_t share;
        if (i + 1 == sharing.size())
            share = size - given;  // the last one takes what rounding left over
        else if (templateTotal == 0)
            share = size / static_cast<std::int64_t>(sharing.size());
        else
            share = static_cast<std::int64_t>(static_cast<long double>(size) * volume.size /
                                              templateTotal);
        const std::int64_t gap = volume.offset - templateEnd;
        templateEnd = volume.offset + volume.size;
        // The first volume keeps its template offset, since previousEnd starts there and its gap
        // is zero. An offset past the 64-bit range fails the whole share.
        if (__builtin_add_overflow(previousEnd, std::max<std::int64_t>(gap, 0), &volume.offset))
            return false;
        // A medium of the largest 64-bit size ends at the last byte an offset can name: the
        // volume that reaches it is cut there.
        share = std::min(share, std::numeric_limits<std::int64_t>::max() - volume.offset);
        if (share <= 0) return false;
        volume.size = share;
        previousEnd = volume.offset + share;
        given += share;
    }
    return true;
}

void RemoveBacking(const std::vector<Planned>& volumes) {
    for (const Planned& planned : volumes) {
        if (!planned.created) continue;
        std::error_code ec;
        const fs::path folder = model::Root() / planned.backing;
        fs::remove_all(folder, ec);
        // Removing the identity folder fails while it still holds another medium's folder, and
        // that error is ignored.
        if (KeptBacking(planned.backing)) fs::remove(folder.parent_path(), ec);  // when empty
    }
}

}  // namespace

// Validates everything before touching the disk or the model, so each refusal up to the folder
// step leaves no trace. On success the Change holds the top instance id, the letters, the arrivals
// and a closing nodes-changed broadcast.
WinError Plug(const DeviceTemplate& device, const PlugOptions& options, Change& change,
              std::string& message) {
    change = {};
    std::map<std::string, std::string> values;
    for (const char* key : {"vid", "pid"}) {
        // An option given on the command line wins over the template's default, and both may be
        // absent, which leaves the placeholder unset.
        const std::string given = key == std::string("vid") ? options.vid : options.pid;
        const auto fallback = device.defaults.find(key);
        const std::string raw =
            !given.empty() ? given : (fallback != device.defaults.end() ? fallback->second : "");
        const std::string id = HexId(raw);
        if (id.empty() && !raw.empty())
            return Fail(message, ERROR_INVALID_PARAMETER,
                        std::string("--") + key + " must be 1 to 4 hexadecimal digits, not \"" +
                            raw + "\"");
        values[std::string("%") + key + "%"] = id;
    }
    const auto serialDefault = device.defaults.find("serial");
    const std::string serial = !options.serial.empty()                  ? options.serial
                               : serialDefault != device.defaults.end() ? serialDefault->second
                                                                        : "";
    if (!serial.empty() && !Usable(serial))
        return Fail(message, ERROR_INVALID_PARAMETER,
                    "--serial must be printable ASCII without blanks, '\\', '/', '#' or '%'");
    values["%serial%"] = serial;
    std::random_device seed;
    // Two 32-bit draws from the random device seed the generator that makes %unique%, %guid% and
    // the volume GUIDs.
    std::mt19937_64 random((std::uint64_t{seed()} << 32) ^ seed());
    values["%unique%"] = Hex(random() & 0xFFFFFFFF, 8);
    const std::string guid = RandomGuid(random);
    // %guid% takes the GUID without its braces.
    values["%guid%"] = guid.substr(1, guid.size() - 2);
    // A placeholder without a value stays in the text, and the check below names it.
    std::erase_if(values, [](const auto& item) { return item.second.empty(); });
    std::string letter = options.letter;
    if (!letter.empty()) {
        // "e:" and "e" both become "E". Z is outside the accepted range, like the automatic
        // choice.
        if (letter.size() == 2 && letter[1] == ':') letter.pop_back();
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
        if (letter.size() != 1 || c < 'A' || c > 'Y')
            return Fail(
                message, ERROR_INVALID_PARAMETER,
                "--letter must be a drive letter from A to Y, not \"" + options.letter + "\"");
        letter = std::string(1, c);
        if (device.volumes.empty())
            return Fail(message, ERROR_INVALID_PARAMETER,
                        "--letter given, but " + device.name + " has no volume");
    }
    if ((options.size || !options.content.empty()) && device.volumes.empty())
        return Fail(message, ERROR_INVALID_PARAMETER,
                    device.name + " has no volume for --size or --content");
    if (options.size && *options.size <= 0)
        return Fail(message, ERROR_INVALID_PARAMETER, "--size must be a positive byte count");
    std::error_code ec;
    if (!options.content.empty() && !fs::is_directory(options.content, ec))
        return Fail(message, ERROR_PATH_NOT_FOUND,
                    "--content " + options.content.string() + " is not a folder");

    PlugOptions effective = options;
    effective.letter = letter;
    // ShareSize works on this copy, so the template's sizes stay as they are for later plugs.
    std::vector<VolumeTemplate> volumes = device.volumes;
    if (options.size && !ShareSize(volumes, *options.size))
        return Fail(message, ERROR_INVALID_PARAMETER,
                    "--size " + std::to_string(*options.size) + " is too small to share among " +
                        device.name + "'s partitions");
    if (!options.content.empty() && volumes.front().fileSystem.empty())
        return Fail(message, ERROR_INVALID_PARAMETER,
                    device.name + " has no medium to hold --content");
    const std::string identity = IdentityFolder(device.name, values);
    std::vector<Planned> planned;
    for (size_t i = 0; i < volumes.size(); ++i) {
        const VolumeTemplate& volume = volumes[i];
        // The GUID is lower-cased so that names and backing folders compare alike. Only a volume
        // with a file system gets a medium folder: under the identity folder, numbered from 1,
        // when the device has a serial, or under its bare GUID otherwise.
        Planned p{&volume, volume.guid.empty() ? RandomGuid(random) : volume.guid, volume.backing};
        for (char& c : p.guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (p.backing.empty() && !volume.fileSystem.empty())
            p.backing = kMediaFolder + (identity.empty() ? p.guid.substr(1, p.guid.size() - 2)
                                                         : identity + "/" + std::to_string(i + 1));
        planned.push_back(p);
    }
    // What a medium keeps and what --content puts on it must fit in it.
    const std::uintmax_t contentBytes = options.content.empty() ? 0 : FolderBytes(options.content);
    for (size_t i = 0; i < planned.size(); ++i) {
        const Planned& p = planned[i];
        // Backing folders fixed by the template are neither size-checked nor created here.
        if (p.backing.empty() || p.source->backing == p.backing) continue;
        const std::uintmax_t kept = FolderBytes(model::Root() / p.backing);
        const std::uintmax_t added = i == 0 ? contentBytes : 0;
        const auto capacity = static_cast<std::uintmax_t>(p.source->size);
        // With a capacity of 1000 bytes, 600 kept bytes and 500 bytes of content, 1100 exceeds
        // 1000 and the plug is refused with ERROR_DISK_FULL. Content only counts against the first
        // volume.
        if (kept + added <= capacity) continue;
        std::string text = "volume " + std::to_string(i + 1) + " of " + device.name + " holds " +
                           std::to_string(capacity) + " bytes, but ";
        const std::string keptText =
            "the files it kept from its last plug take " + std::to_string(kept) + " bytes";
        if (added && kept)
            text += "--content has " + std::to_string(added) + " bytes and " + keptText;
        else if (added)
            text += "--content has " + std::to_string(added) + " bytes";
        else
            text += keptText;
        text += kept ? "; unplug it with --wipe to empty it, or give a larger --size"
                     : "; give a larger --size or less content";
        return Fail(message, ERROR_DISK_FULL, text);
    }
    // Backing folders first: until the transaction commits nobody sees them.
    for (size_t i = 0; i < planned.size(); ++i) {
        Planned& p = planned[i];
        if (p.backing.empty() || p.source->backing == p.backing) continue;
        const fs::path folder = model::Root() / p.backing;
        // A kept folder is the medium's own: a failed plug must leave it as it was found.
        p.created = !fs::exists(folder, ec);
        if (!ec) ec = hostfs::MakeFolders(folder, hostfs::kSharedFolderMode);
        // Content is copied into the first volume's folder only, replacing same-named files it
        // kept.
        if (!ec && i == 0 && !options.content.empty())
            fs::copy(options.content, folder,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                         fs::copy_options::overwrite_existing,
                     ec);
        if (ec) {
            // Folders made by earlier iterations are removed as well as the current one.
            RemoveBacking(planned);
            return Fail(message, ErrorFromErrno(ec.value()),
                        "cannot fill " + folder.string() + ": " + ec.message());
        }
    }
    Refusal refusal;
    // The Installer runs inside the database call, so an error from it leaves none of its rows
    // behind. The folders made above are then removed by hand.
    const WinError e = model::WithDb(true, [&](sqlite3* db) {
        Installer installer(db, values, random, change, refusal);
        return installer.Run(device, planned, effective);
    });
    if (e) {
        RemoveBacking(planned);
        change = {};
        // A refusal carries a message for the user; any other error only gets a generic one.
        message = refusal.message.empty() ? "cannot add " + device.name + " to the model"
                                          : refusal.message;
        return e;
    }
    notify::Broadcast changed;
    // The nodes-changed broadcast comes after every arrival the Installer queued.
    changed.event = notify::DBT_DEVNODES_CHANGED;
    change.broadcasts.push_back(changed);
    // A link failure still leaves the device in the model with its broadcasts in the Change.
    if (const WinError links = model::SyncDriveLinks())
        return Fail(message, links, "the device was added, but its drive letters were not");
    return ERROR_SUCCESS;
}

// Removes a plugged device with everything below it. Media folders are only touched after the
// model change commits, and identity folders are kept when `files` says Keep.
WinError Unplug(const std::string& instanceId, Change& change, std::string& message,
                KeptFiles files) {
    change = {};
    std::vector<std::string> backings;
    Refusal refusal;
    const WinError e = model::WithDb(true, [&](sqlite3* db) {
        model::NodeRow top;
        if (const WinError found = model::FindNode(db, instanceId, top)) {
            if (found == ERROR_FILE_NOT_FOUND)
                return refusal.Set(found, "no device " + instanceId + " is plugged");
            return found;
        }
        // Nested nodes and built-in devices are not marked plugged, so only the top node that Plug
        // printed can be unplugged.
        if (!top.plugged)
            return refusal.Set(ERROR_FILE_NOT_FOUND,
                               instanceId +
                                   " is not a plugged device (unplug takes the id that "
                                   "plug printed)");
        std::vector<DWORD> subtree;
        std::vector<model::NodeRow> nodes;
        std::vector<model::InterfaceRow> interfaces;
        std::vector<model::VolumeRow> volumes;
        if (const WinError read = model::ReadSubtree(db, top.handle, subtree)) return read;
        if (const WinError read = model::ReadNodes(db, nodes)) return read;
        if (const WinError read = model::ReadInterfaces(db, interfaces)) return read;
        if (const WinError read = model::ReadVolumes(db, volumes)) return read;
        auto inSubtree = [&](DWORD handle) {
            return std::find(subtree.begin(), subtree.end(), handle) != subtree.end();
        };
        for (const model::VolumeRow& volume : volumes) {
            // A volume belongs to the device when its storage node or volume node lies in the
            // subtree. Only backings under media/ are collected, so folders fixed by a template
            // are never deleted.
            if (!inSubtree(volume.storageNode) && !inSubtree(volume.volumeNode)) continue;
            if (volume.backing.rfind(kMediaFolder, 0) == 0) backings.push_back(volume.backing);
            if (volume.letter.size() != 1) continue;
            change.letters.push_back(volume.letter + ":");
            notify::Broadcast removal;
            removal.event = notify::DBT_DEVICEREMOVECOMPLETE;
            removal.deviceType = notify::DBT_DEVTYP_VOLUME;
            // The unit mask uses the same bit per letter as the arrival did, so D: gives 1 << 3.
            removal.unitMask = 1u << (std::toupper(volume.letter[0]) - 'A');
            change.broadcasts.push_back(removal);
        }
        // The volumes of a disabled node are parked; their folders go with the device too.
        std::vector<model::VolumeRow> parked;
        if (const WinError read = model::ReadParkedVolumes(db, parked)) return read;
        for (const model::VolumeRow& volume : parked) {
            if ((inSubtree(volume.storageNode) || inSubtree(volume.volumeNode)) &&
                volume.backing.rfind(kMediaFolder, 0) == 0)
                backings.push_back(volume.backing);
        }
        // Interfaces go away deepest first, the reverse of their arrival.
        for (auto it = interfaces.rbegin(); it != interfaces.rend(); ++it) {
            if (!inSubtree(it->node)) continue;
            notify::Broadcast removal;
            removal.event = notify::DBT_DEVICEREMOVECOMPLETE;
            removal.deviceType = notify::DBT_DEVTYP_DEVICEINTERFACE;
            removal.deviceInterfaceName = text::ToUtf16(it->symbolicLink);
            removal.interfaceClassGuid = text::ToUtf16(it->classGuid);
            change.broadcasts.push_back(removal);
        }
        // The network adapters of the device take their connection keys with them.
        std::vector<std::string> instanceIds;
        for (const model::NodeRow& node : nodes) {
            if (inSubtree(node.handle)) instanceIds.push_back(node.instanceId);
        }
        // Removed inside the database call, so a failure here leaves the nodes in place and the
        // Change reset.
        if (const WinError removed = net::RemoveConnectionKeys(instanceIds)) return removed;
        change.instanceId = top.instanceId;
        return model::DeleteSubtree(db, top.handle);
    });
    if (e) {
        change = {};
        message = refusal.message.empty() ? "cannot remove " + instanceId + " from the model"
                                          : refusal.message;
        return e;
    }
    notify::Broadcast changed;
    changed.event = notify::DBT_DEVNODES_CHANGED;
    change.broadcasts.push_back(changed);
    // Links are resynced before folders go, and a link error is only reported after the folders
    // have been handled.
    const WinError links = model::SyncDriveLinks();
    for (const std::string& backing : backings) {
        const bool kept = KeptBacking(backing);
        // Folders named by a bare GUID always go, and identity folders go only when asked, so a
        // kept medium comes back with its files on the next plug.
        if (kept && files == KeptFiles::Keep) continue;
        std::error_code ec;
        const fs::path folder = model::Root() / backing;
        fs::remove_all(folder, ec);
        // The identity's folder goes with its last medium.
        if (kept) fs::remove(folder.parent_path(), ec);
    }
    if (links)
        return Fail(message, links, "the device was removed, but its drive letters were not");
    return ERROR_SUCCESS;
}

}  // namespace plat::devices
