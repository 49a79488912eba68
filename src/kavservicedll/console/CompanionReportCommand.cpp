/*
 * Console handler for the companion application's file-operation report. It parses the report,
 * fills a file-operation record using the current settings and the listed-device lookup, and posts
 * that record to the event manager. The reply is "OK", or "ERROR" for a malformed report or a
 * drive it cannot place.
 */
#include "kavservicedll/console/ConsoleCommands.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/events/CompanionReport.h"
#include "kavservicedll/events/EvtMan.h"

namespace console_commands {

std::u16string ExecuteVaultane2Command(std::u16string_view request) {
    // The report follows an empty first line.
    size_t position = 1;
    // Parsing starts at position 1, past the leading line feed that the starts_with check
    // requires.
    companion_report::Report report;
    if (!request.starts_with(u'\n') ||
        !companion_report::ParseVaultane2Command(request, position, report, Logger::Instance())) {
        KLOG_ERROR("corrupted Vaultane2 command: '%ws'", request);
        return u"ERROR";
    }
    FileOperationRecord record;
    // The drive named in the report is resolved through ListedDeviceMountedAt; false here means no
    // listed device holds it.
    if (!companion_report::FillEventFileOpFromVaultane2Cmd(
            report, false, ApplicationSettings::Instance(),
            &companion_report::ListedDeviceMountedAt, Logger::Instance(), record))
        return u"ERROR";
    CEvtMan::Instance().SendMessageW(event::kFileOperation, &record, sizeof record);
    return u"OK";
}

}  // namespace console_commands
