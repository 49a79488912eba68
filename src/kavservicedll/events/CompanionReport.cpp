#include "kavservicedll/events/CompanionReport.h"

#include <cstring>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DevicesStorageList.h"
#include "kavservicedll/events/FileTypeDescription.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/time.h"

namespace companion_report {
namespace {

constexpr std::u16string_view kOperationLabel = u"ftOpId: ";
constexpr std::u16string_view kFileName1Label = u"fileName1: ";
constexpr std::u16string_view kFileName2Label = u"fileName2: ";

// The next line of `text` at `position`, without its line feed; false at the end.
bool NextLine(std::u16string_view text, size_t& position, std::u16string_view& line) {
    if (position >= text.size()) return false;
    size_t end = text.find(u'\n', position);
    if (end == std::u16string_view::npos) end = text.size();
    line = text.substr(position, end - position);
    position = end + 1;
    return true;
}

// The value of the next line when it carries `label`. A line without it is left unread: it
// may begin the next report, which a cut-short one must not take with it.
bool LabelledValue(std::u16string_view text, size_t& position, std::u16string_view label,
                   std::u16string& value) {
    size_t next = position;
    std::u16string_view line;
    if (!NextLine(text, next, line) || !line.starts_with(label)) return false;
    position = next;
    value = line.substr(label.size());
    return true;
}

// The low 32 bits of the file's size, 0 when it cannot be opened.
std::uint32_t FileSize(std::u16string_view path, bool logFailure, Logger& log) {
    plat::fs::File file;
    std::int64_t size = 0;
    if (file.Open(path, plat::fs::GENERIC_READ, plat::fs::FILE_SHARE_READ,
                  plat::fs::OPEN_EXISTING) != plat::ERROR_SUCCESS ||
        file.GetFileSizeEx(size) != plat::ERROR_SUCCESS) {
        if (logFailure) KLOG_TO(log, LogLevel::Error, "CreateFile() failed for '%ws'", path);
        return 0;
    }
    return static_cast<std::uint32_t>(size);
}

}  // namespace

bool ParseVaultane2Command(std::u16string_view text, size_t& position, Report& report,
                           Logger& log) {
    std::u16string_view line;
    do {
        if (!NextLine(text, position, line)) return false;
    } while (!line.starts_with(kAppLine));
    if (line != kAppLine) return false;
    // Each line is judged as it is read: a malformed report stops where it goes wrong and
    // leaves the lines after that one to the next.
    std::u16string operation;
    if (!LabelledValue(text, position, kOperationLabel, operation) || operation.size() != 1 ||
        operation[0] < u'0' || operation[0] > u'2')
        return false;
    if (!LabelledValue(text, position, kFileName1Label, report.fileName1) ||
        report.fileName1.empty() ||
        !LabelledValue(text, position, kFileName2Label, report.fileName2) ||
        report.fileName2.empty())
        return false;
    report.operation = operation[0];
    KLOG_TO(log, LogLevel::Debug,
            "Parsed Vaultane2 command:\nftOpId: '%ws'\nfileName1: '%ws'\nfileName2: '%ws'",
            operation, report.fileName1, report.fileName2);
    return true;
}

DeviceObject* ListedDeviceMountedAt(std::u16string_view mountPoint) {
    // Volumes are kept as their roots, E: as E:\, so the drive is looked up by its root.
    return DevicesStorageList::Instance().FindByVolumePath(std::u16string(mountPoint) + u"\\");
}

bool FillEventFileOpFromVaultane2Cmd(const Report& report, bool offline,
                                     ApplicationSettings& settings,
                                     const MountedDevice& mountedDevice, Logger& log,
                                     FileOperationRecord& record) {
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    record.companionFlag = offline ? 1 : 0;

    std::u16string_view recorded;
    std::u16string_view other;
    switch (report.operation) {
        case u'0':
            record.operation = offline ? kCopiedOutOffline : kCopiedOut;
            recorded = report.fileName1;
            other = report.fileName2;
            break;
        case u'1':
            record.operation = offline ? kCopiedInOffline : kCopiedIn;
            recorded = report.fileName2;
            other = report.fileName1;
            break;
        default:
            record.operation = kDeleted;
            recorded = report.fileName2;
            other = report.fileName1;
            break;
    }
    StoreRecordText(record.fileName, recorded);

    std::string user, machine;
    settings.GetLogedOnUser(user);
    settings.GetComputerNameW(machine);
    StoreRecordText(record.userName, plat::text::ToUtf16(user));
    StoreRecordText(record.machineName, plat::text::ToUtf16(machine));

    if (report.operation == u'2') {
        StoreRecordText(record.fileTypeDescription, u"file");
    } else {
        const std::u16string_view extension = FileExtension(recorded);
        std::u16string typeName;  // empty without an extension
        if (!extension.empty()) typeName = RegisteredTypeName(extension).value_or(u"file");
        StoreRecordText(record.fileTypeDescription, typeName);
        record.fileSize = FileSize(recorded, !offline, log);
    }
    plat::time::SYSTEMTIME now;
    plat::time::GetLocalTime(now);
    record.time = now;

    const std::u16string_view mountPoint = other.substr(0, 2);
    if (mountPoint.size() != 2) {
        KLOG_TO(log, LogLevel::Error, "failed to get mount point from: '%ws'", other);
        return false;
    }
    record.device = mountedDevice(mountPoint);
    if (!record.device) {
        KLOG_TO(log, LogLevel::Error, "failed to get device from mount point '%ws'", mountPoint);
        return false;
    }
    return true;
}

}  // namespace companion_report
