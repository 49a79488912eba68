/*
 * Parses the companion application's line-based file-operation reports and turns them into
 * file-operation records. The parser skips to the application line and then needs the operation,
 * first-name and second-name lines in order. Filling the record chooses an event code and a path
 * from the operation, adds the user, the computer, the file kind (from the registry's class
 * entries), the file size and the local time, and finally the listed device that holds the
 * companion's own drive. Both steps must succeed before ExecuteVaultane2Command posts the record.
 */
#include "kavservicedll/console/CompanionReports.h"

#include <cstring>

#include "kavservicedll/console/CommandText.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DevicesStorageList.h"
#include "kavservicedll/events/EvtMan.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/time.h"

using namespace command_text;

namespace {

constexpr std::u16string_view kAppLine = u"appName: Vaultane2";
constexpr std::u16string_view kOperationLabel = u"ftOpId: ";
constexpr std::u16string_view kFirstNameLabel = u"fileName1: ";
constexpr std::u16string_view kSecondNameLabel = u"fileName2: ";

// Splits off the next line (without its line feed); false at the end of the text.
bool NextLine(std::u16string_view& text, std::u16string_view& line) {
    // A last line without a line feed is still returned, and the text then becomes empty.
    if (text.empty()) return false;
    const size_t end = text.find(u'\n');
    line = text.substr(0, end);
    text = end == std::u16string_view::npos ? std::u16string_view() : text.substr(end + 1);
    return true;
}

// The line is consumed even when its label does not match, so a failed call cannot be retried on
// the same line.
bool LabelledValue(std::u16string_view& text, std::u16string_view label, std::u16string& value) {
    std::u16string_view line;
    if (!NextLine(text, line) || !line.starts_with(label)) return false;
    value = line.substr(label.size());
    return true;
}

std::u16string DefaultValue(std::u16string_view subkey) {
    plat::reg::Key key;
    // The open and the query are treated as failed when they return non-zero; either failure, or a
    // non-string type, gives empty text.
    if (plat::reg::Key::Open(plat::reg::Hive::ClassesRoot, subkey, key)) return {};
    plat::reg::Value value;
    if (key.QueryValue(u"", value)) return {};
    if (value.type != plat::reg::REG_SZ && value.type != plat::reg::REG_EXPAND_SZ) return {};
    return plat::reg::StringFromData(value.data);
}

// The name Windows gives the file's kind, through its extension's class; "file" when either
// look-up fails, and empty for a name without an extension.
std::u16string FileKindName(std::u16string_view path) {
    // A dot before the last backslash belongs to a directory: "C:\a.b\file" gives empty, while
    // "E:\x\doc.txt" looks up ".txt", then the class name stored there, and returns that class's
    // default text.
    const size_t slash = path.rfind(u'\\');
    const size_t dot = path.rfind(u'.');
    if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash))
        return {};
    const std::u16string className = DefaultValue(path.substr(dot));
    if (className.empty()) return u"file";
    const std::u16string kind = DefaultValue(className);
    return kind.empty() ? u"file" : kind;
}

}  // namespace

std::optional<Vaultane2Command> ParseVaultane2Command(std::u16string_view request) {
    std::u16string_view line;
    // Lines before the application line are skipped; the loop also ends on a line that only starts
    // with it.
    while (NextLine(request, line))
        if (line.starts_with(kAppLine)) break;
    // Exact equality is required, so "appName: Vaultane2x", or reaching the end of the text,
    // rejects the report.
    if (line != kAppLine) return std::nullopt;
    Vaultane2Command command{};
    std::u16string operation;
    // The operation must be a single unit from '0' to '2'.
    if (!LabelledValue(request, kOperationLabel, operation) || operation.size() != 1 ||
        operation[0] < u'0' || operation[0] > u'2')
        return std::nullopt;
    command.operation = operation[0];
    // Both names must be present and non-empty, in this order, right after the operation line.
    if (!LabelledValue(request, kFirstNameLabel, command.fileName1) || command.fileName1.empty() ||
        !LabelledValue(request, kSecondNameLabel, command.fileName2) || command.fileName2.empty())
        return std::nullopt;
    KLOG_DEBUG("Parsed Vaultane2 command:\nftOpId: '%ws'\nfileName1: '%ws'\nfileName2: '%ws'",
               operation, command.fileName1, command.fileName2);
    return command;
}

bool FillEventFileOpFromVaultane2Cmd(const Vaultane2Command& command, bool fromEventsFile,
                                     FileOperationRecord& record) {
    // Zero-filled first, so the text fields, the size and the device stay zero unless set below.
    std::memset(&record, 0, sizeof record);
    record.companionFlag = fromEventsFile ? 1 : 0;
    const std::u16string* recorded = &command.fileName2;
    // Operation '0' records the first name, with code 24 (or 26 from the events file); '1' records
    // the second name with 25 (or 27); '2' records the second name with 9.
    switch (command.operation) {
        case u'0':
            record.operation = fromEventsFile ? 26 : 24;
            recorded = &command.fileName1;
            break;
        case u'1':
            record.operation = fromEventsFile ? 27 : 25;
            break;
        default:
            record.operation = 9;
            break;
    }
    StoreRecordText(record.fileName, *recorded);

    ApplicationSettings& settings = ApplicationSettings::Instance();
    std::string user, computer;
    settings.GetLogedOnUser(user);
    settings.GetComputerNameW(computer);
    StoreRecordText(record.userName, Utf16(user));
    StoreRecordText(record.machineName, Utf16(computer));

    // Operation '2' gets the plain kind "file" and no size.
    const bool fileOperation = command.operation != u'2';
    StoreRecordText(record.fileTypeDescription, fileOperation ? FileKindName(*recorded) : u"file");
    if (fileOperation) {
        plat::fs::File file;
        std::int64_t size = 0;
        if (file.Open(*recorded, plat::fs::GENERIC_READ, plat::fs::FILE_SHARE_READ,
                      plat::fs::OPEN_EXISTING) == plat::ERROR_SUCCESS &&
            file.GetFileSizeEx(size) == plat::ERROR_SUCCESS) {
            // The size is truncated to 32 bits.
            record.fileSize = static_cast<std::uint32_t>(size);
        } else if (!fromEventsFile) {
            KLOG_ERROR("CreateFile() failed for '%ws'", *recorded);
        }
    }
    plat::time::SYSTEMTIME now;
    plat::time::GetLocalTime(now);
    std::memcpy(&record.time, &now, sizeof now);

    // The path on the companion's own drive is the other one.
    const std::u16string& onDrive =
        command.operation == u'0' ? command.fileName2 : command.fileName1;
    // Fewer than two units in the path give a short prefix and fail. "E:\dir\a.txt" gives "E:",
    // which is then looked up as "E:\".
    const std::u16string mountPoint = onDrive.substr(0, 2);
    if (mountPoint.size() != 2) {
        KLOG_ERROR("failed to get mount point from: '%ws'", onDrive);
        return false;
    }
    // Volumes are kept as their roots, E: as E:\, so the drive is looked up by its root.
    DeviceObject* device = DevicesStorageList::Instance().FindByVolumePath(mountPoint + u"\\");
    if (device == nullptr) {
        KLOG_ERROR("failed to get device from mount point '%ws'", mountPoint);
        return false;
    }
    // The device pointer's own bytes are stored in the record.
    std::memcpy(&record.device, &device, sizeof device);
    return true;
}

std::u16string ExecuteVaultane2Command(std::u16string_view request) {
    std::u16string_view rest = request;
    std::u16string_view first;
    std::optional<Vaultane2Command> command;
    // The report must start with an empty line; parsing begins after it.
    if (NextLine(rest, first) && first.empty()) command = ParseVaultane2Command(rest);
    if (!command) {
        KLOG_ERROR("corrupted Vaultane2 command: '%ws'", request);
        return u"ERROR";
    }
    FileOperationRecord record;
    if (!FillEventFileOpFromVaultane2Cmd(*command, false, record)) return u"ERROR";
    CEvtMan::Instance().SendMessageW(event::kFileOperation, &record, sizeof record);
    return u"OK";
}
