#include "kavservicedll/events/FileTracingEvent.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DevicesStorageList.h"
#include "kavservicedll/devices/classes/NetworkShareDevice.h"
#include "kavservicedll/events/FileTypeDescription.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/time.h"

namespace {

constexpr std::uint32_t kSizeOf4GiBAndMore = 0xFFFFFFFF;

// \\server\share\... names its server; a drive-letter path flagged as a network file is an
// NTLM-authenticated mapping whose server the path does not tell.
NetworkShareDevice& ShareDeviceOf(std::u16string_view fileName) {
    if (fileName.starts_with(u"\\\\")) {
        const size_t end = fileName.find(u'\\', 2);
        if (end != std::u16string_view::npos) {
            const std::string server = plat::text::ToUtf8(fileName.substr(2, end - 2));
            return NetworkShareDevice::ForShare(server, server + " (Network Share)");
        }
    }
    if (fileName.size() > 1 && fileName[1] == u':')
        return NetworkShareDevice::ForShare("NtLmSsp", "NT LAN Manager");
    return NetworkShareDevice::Unnamed();
}

// The low 32 bits of the file's size, all bits set from 4 GiB; 0 when it cannot be read.
std::uint32_t FileSize(std::u16string_view fileName) {
    const auto host = plat::paths::ToHost(fileName);
    if (!host) return 0;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(*host, error);
    if (error) return 0;
    return size > 0xFFFFFFFFu ? kSizeOf4GiBAndMore : static_cast<std::uint32_t>(size);
}

}  // namespace

bool PopulateIncompleteFileTracingEvent(FileOperationRecord& record) {
    return PopulateIncompleteFileTracingEvent(record, DevicesStorageList::Instance());
}

bool PopulateIncompleteFileTracingEvent(FileOperationRecord& record, DevicesStorageList& devices) {
    const std::u16string fileName = LoadRecordText(record.fileName);
    if (record.networkShareFlag == 0) {
        // The listed device whose volume holds the file's drive; a connected one before one
        // that was on the same letter earlier.
        record.device = devices.FindByVolumePath(fileName);
        if (!record.device) {
            KLOG_ERROR("Device not found for file: %ws", fileName);
            return false;
        }
    } else {
        record.device = &ShareDeviceOf(fileName);
    }

    ApplicationSettings& settings = ApplicationSettings::Instance();
    std::string user;
    settings.GetLogedOnUser(user);  // false still gives the last known user
    StoreRecordText(record.userName, plat::text::ToUtf16(user));
    std::string machine;
    settings.GetComputerNameW(machine);
    StoreRecordText(record.machineName, plat::text::ToUtf16(machine));
    StoreRecordText(record.fileTypeDescription, FileTypeDescription(fileName));

    if (record.fileSize == 0) record.fileSize = FileSize(fileName);
    plat::time::SYSTEMTIME now;
    plat::time::GetLocalTime(now);
    record.time = now;
    return true;
}
