// The writer of the devices log: turns every event the log records (devices connected and
// disconnected, modes changed, trust found, file operations, offline passwords used, users
// logging on and off, integrity reports) into one `devices_log` row with the computer, the
// user and, for files, the content's MD5.
#pragma once

#include "kavservicedll/storage/DevicesLog.h"

class ApplicationSettings;
class CEvtMan;
class CSQLManager;
class Logger;
struct EventRecord;

class CQuickLogsManager {
public:
    // The process's manager, created on first use: the service creates it right after the
    // event manager, so that its handlers are the first of every kind they share.
    static CQuickLogsManager& Instance();
    // Subscribes its handlers to `events`; rows go to `database`.
    CQuickLogsManager(CEvtMan& events, CSQLManager& database, ApplicationSettings& settings,
                      Logger& log);
    CQuickLogsManager(const CQuickLogsManager&) = delete;
    CQuickLogsManager& operator=(const CQuickLogsManager&) = delete;

    // The log, for the console's log commands.
    DevicesLog& devicesLog() { return devicesLog_; }

    static void GetMessageDeviceStatusChanged(const EventRecord& record, void* context);
    static void GetMessageDeviceModeChanged(const EventRecord& record, void* context);
    static void GetMessageTrustedDevice(const EventRecord& record, void* context);
    static void GetMessageFileOperation(const EventRecord& record, void* context);
    static void GetMessageOtpUsed(const EventRecord& record, void* context);
    static void GetMessageUserLogin(const EventRecord& record, void* context);
    static void GetMessageUserLogoff(const EventRecord& record, void* context);
    static void GetMessageIntegrityReport(const EventRecord& record, void* context);

private:
    // Stamps the row with the event's time and id (and, unless the row carries its own, the
    // computer and the user) and adds it, except in silent mode.
    void WriteRow(DevicesLogRow& row, const EventRecord& record, bool ownNames = false);

    ApplicationSettings& settings_;
    Logger& log_;
    DevicesLog devicesLog_;
};
