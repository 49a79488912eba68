// The companion application's reports of file operations done inside its encrypted container:
// "\nappName: Vaultane2\nftOpId: N\nfileName1: ...\nfileName2: ...".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavservicedll/events/FileOperationRecord.h"

struct Vaultane2Command {
    char16_t operation;  // '0', '1' or '2'
    std::u16string fileName1;
    std::u16string fileName2;
};

// The operation and paths of a report; nothing when a line is missing or malformed.
std::optional<Vaultane2Command> ParseVaultane2Command(std::u16string_view request);

// The file-operation record of a report; false (logged) when the drive it names holds no
// listed device. `fromEventsFile` marks reports read from the drive's events file.
bool FillEventFileOpFromVaultane2Cmd(const Vaultane2Command& command, bool fromEventsFile,
                                     FileOperationRecord& record);

// Posts the report as a file operation: "OK", or "ERROR" for a corrupted or unplaceable one.
std::u16string ExecuteVaultane2Command(std::u16string_view request);
