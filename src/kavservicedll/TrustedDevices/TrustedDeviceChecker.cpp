/*
 * Searches a connected device's volumes for an executable named by a trusted-application row whose
 * signature verifies and whose signer matches the row exactly. IsTrusted first gets the volumes
 * from the filter through WaitForVolumes, which uses the injected sleep between looks. It then
 * reads all rows and tries each row on each volume in order, and the first match wins.
 * CheckSignature verifies a file and logs the verdict, and IsTrusted caches that result per path.
 */
#include "kavservicedll/TrustedDevices/TrustedDeviceChecker.h"

#include <map>

#include "kavservicedll/TrustedDevices/TrustedTables.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/volume.h"

using plat::text::ToUtf16;
using plat::text::ToUtf8;

namespace {

// Five looks with four 2-second pauses between them, so at most about 8 seconds of waiting.
constexpr int kVolumeLooks = 5;
constexpr plat::DWORD kVolumeLookIntervalMs = 2000;
// The pattern "[LETTER]:\" that stands for the volume root.
constexpr std::size_t kRootPatternLength = 10;

// Any failure to read the attributes counts as not a file.
bool IsFile(std::u16string_view path) {
    plat::fs::WIN32_FILE_ATTRIBUTE_DATA data;
    return plat::fs::GetFileAttributesEx(path, data) == plat::ERROR_SUCCESS &&
           !(data.dwFileAttributes & plat::fs::FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

CTrustedDeviceChecker::CTrustedDeviceChecker(CSQLManager& database, KavFilter& filter, Logger& log,
                                             Sleep sleep)
    : database_(database), filter_(filter), log_(log), sleep_(std::move(sleep)) {}

std::vector<std::u16string> CTrustedDeviceChecker::WaitForVolumes(std::string_view instanceId) {
    for (int look = 1; look <= kVolumeLooks; ++look) {
        // A stick's volumes may have arrived since the map was last read.
        filter_.MarkVolumeMapStale();
        std::vector<std::u16string> volumes = filter_.GetDeviceVolumes(ToUtf16(instanceId));
        if (!volumes.empty()) return volumes;
        // No pause follows the last look, and a false from the sleep ends the search at once.
        if (look == kVolumeLooks || !sleep_(kVolumeLookIntervalMs)) break;
    }
    KLOG_TO(log_, LogLevel::Debug, "Device %ws has no volume to look for a trusted application on",
            ToUtf16(instanceId));
    return {};
}

bool CTrustedDeviceChecker::IsTrusted(std::string_view instanceId, std::u16string& appPath) {
    appPath.clear();
    const std::vector<std::u16string> volumes = WaitForVolumes(instanceId);
    if (volumes.empty()) return false;
    std::vector<TrustedAppRow> apps;
    if (!ReadTrustedApps(database_, apps)) {
        KLOG_TO(log_, LogLevel::Error,
                "The table tdapps cannot be read; no application is accepted");
        return false;
    }
    // Rows often name the same file with other signers: each file is checked once.
    std::map<std::u16string, plat::signing::SignatureCheck> checked;
    for (const std::u16string& volume : volumes) {
        int found = 0;
        for (const TrustedAppRow& app : apps) {
            const std::u16string pattern = ToUtf16(app.appName);
            // The first 10 characters of the row's pattern are replaced by the volume:
            // "[LETTER]:\tools\app.exe" becomes the volume followed by "tools\app.exe".
            const std::u16string path =
                volume + pattern.substr(std::min(pattern.size(), kRootPatternLength));
            plat::volume::VolumeInformation information;
            if (plat::volume::GetVolumeInformation(volume, information) != plat::ERROR_SUCCESS ||
                !IsFile(path))
                continue;
            // Counts the rows whose file exists on this volume, whether or not its signature then
            // matches.
            ++found;
            auto check = checked.find(path);
            if (check == checked.end()) check = checked.emplace(path, CheckSignature(path)).first;
            // The signer must equal the row's signer exactly, case included.
            if (check->second.trusted() && check->second.signerName == app.signer) {
                KLOG_TO(log_, LogLevel::Debug, "Executable: %s matches signer: %s", ToUtf8(path),
                        app.signer);
                // Only a row with a non-zero Run hands its path on; when it is not the first
                // existing candidate on the volume, the path gets the no_temp_run suffix.
                if (app.run != 0) appPath = found > 1 ? path + u"\tno_temp_run" : path;
                return true;
            }
            KLOG_TO(log_, LogLevel::Debug, "%s doesn't match signer: %s", ToUtf8(path), app.signer);
        }
        // One warning per volume that held candidates none of which matched.
        if (found > 0) KLOG_TO(log_, LogLevel::Warn, "Signature verification failed!");
    }
    return false;
}

// Checks afresh on each call, without the per-path cache IsTrusted keeps, and logs like any other
// check.
bool CTrustedDeviceChecker::VerifySigner(std::u16string_view path, std::string_view signer) {
    const plat::signing::SignatureCheck check = CheckSignature(path);
    return check.trusted() && check.signerName == signer;
}

plat::signing::SignatureCheck CTrustedDeviceChecker::CheckSignature(std::u16string_view path) {
    plat::signing::SignatureCheck check = plat::signing::VerifyFile(path);
    if (!check.trusted()) {
        KLOG_TO(log_, LogLevel::Warn, "The signature of %ws is not accepted (%s): %s", path,
                std::string(plat::signing::VerdictName(check.verdict)), check.reason);
    } else {
        KLOG_TO(log_, LogLevel::Debug, "%ws is signed by \"%s\"", path, check.signerName);
    }
    return check;
}
