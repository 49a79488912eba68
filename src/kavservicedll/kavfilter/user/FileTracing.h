// Shadow copies of traced files: on every "file operation" event whose file qualifies (tracing
// and shadowing on, the access type, size and extension wanted, not copied within the last
// minute), a copy goes into the folder of "backup.base-directory" under the device and the
// time, and a `shadowing_events` row records it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/time.h"

class ApplicationSettings;
class CEvtMan;
class CSQLManager;
class DeviceObject;
class Logger;
struct EventRecord;
struct FileOperationRecord;

class CFileTracing {
public:
    // The process's file tracing, created at service start (its settings are read then).
    static CFileTracing& Instance();
    // Reads the backup settings and subscribes to "file operation" events of `events`.
    CFileTracing(CEvtMan& events, CSQLManager& database, const ApplicationSettings& settings,
                 Logger& log);
    CFileTracing(const CFileTracing&) = delete;
    CFileTracing& operator=(const CFileTracing&) = delete;

    static void GetMessageFileOperation(const EventRecord& record, void* context);

    // The extensions setting as it is matched: "*" for all, else ".ext;" items.
    static std::u16string NormaliseExtensions(std::u16string_view extensions);
    // Where the copy of `source` goes: base\VVVV_PPPP_serial\YYYYMMDDhhmmss.name.
    static std::u16string ShadowPath(std::u16string_view base, const DeviceObject& device,
                                     const plat::time::SYSTEMTIME& time,
                                     std::u16string_view source);

private:
    bool ShouldShadow(const FileOperationRecord& file);
    bool QualifiesForShadow(const FileOperationRecord& file);
    void Shadow(const EventRecord& record, const FileOperationRecord& file);
    // Copies `source` to `destination`, giving the copy a counter before its extension when a
    // copy of the same name and second exists. False, logged, when no copy was made.
    bool Copy(const std::u16string& source, std::u16string& destination);

    CSQLManager& database_;
    const ApplicationSettings& settings_;
    Logger& log_;
    std::u16string baseDirectory_;
    std::uint32_t minimumSize_ = 0;
    std::uint32_t maximumSize_ = 0;
    std::u16string extensions_;
    bool shadowWritten_ = false;
    bool shadowRead_ = false;
    // Full source name -> when it was last shadowed (seconds since 1970); touched only by the
    // event worker.
    std::map<std::u16string, std::int64_t> recentlyShadowed_;
    std::uint32_t calls_ = 0;
};
