// The companion application's reports of file operations: the blocks of lines it sends over
// the service's pipe and keeps in its offline events file, and the file-operation record each
// becomes.
//
//   appName: Vaultane2
//   ftOpId: 0, 1 or 2
//   fileName1: <path>
//   fileName2: <path>
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kavservicedll/events/FileOperationRecord.h"

class ApplicationSettings;
class DeviceObject;
class Logger;

namespace companion_report {

inline constexpr std::u16string_view kAppLine = u"appName: Vaultane2";

// The devices-log event types of the companion's operations.
inline constexpr std::uint32_t kCopiedOut = 24;  // out of its container (operation 0)
inline constexpr std::uint32_t kCopiedIn = 25;   // into it (operation 1)
inline constexpr std::uint32_t kCopiedOutOffline = 26;
inline constexpr std::uint32_t kCopiedInOffline = 27;
inline constexpr std::uint32_t kDeleted = 9;  // operation 2

struct Report {
    char16_t operation = u'0';  // '0', '1' or '2'
    std::u16string fileName1;
    std::u16string fileName2;
};

// Reads lines of `text` from `position` until one begins with "appName: Vaultane2"; that line
// must be exactly it, and the next three must carry the operation (one of 0, 1, 2) and two
// paths that are not empty. A carriage return stays part of a value. False when the text ends
// first or a block is malformed. `position` moves past every line taken, always past the
// "appName" line, but never past a line that lacks the label it should have (it may begin the
// next report), so calling again until the text is used up reads every well-formed report.
bool ParseVaultane2Command(std::u16string_view text, size_t& position, Report& report, Logger& log);

// The listed device whose volume is mounted at `mountPoint` ("E:"), or null.
using MountedDevice = std::function<DeviceObject*(std::u16string_view mountPoint)>;
// The service's own: the device of the process's device list that has a volume at the drive.
DeviceObject* ListedDeviceMountedAt(std::u16string_view mountPoint);

// The record of one report: event type, recorded path, user, machine, file type name ("file"
// when the type is not registered), size (operations 0 and 1), time now, and the device on the
// drive of the other path. `offline` marks a report of the offline events file (types 26 and
// 27, and a file that cannot be opened is not logged). False, logged, when no device is found.
bool FillEventFileOpFromVaultane2Cmd(const Report& report, bool offline,
                                     ApplicationSettings& settings,
                                     const MountedDevice& mountedDevice, Logger& log,
                                     FileOperationRecord& record);

}  // namespace companion_report
