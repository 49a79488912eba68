// Looks for a trusted application on a device's volumes: an executable named by a `tdapps`
// row whose Authenticode signature holds and whose signer is the row's signer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/signing/authenticode.h"
#include "platform/win_types.h"

class CSQLManager;
class KavFilter;
class Logger;

class CTrustedDeviceChecker {
public:
    // Sleeps the given milliseconds between looks for the device's volumes; false when the
    // search is to end at once (the service is stopping).
    using Sleep = std::function<bool(plat::DWORD milliseconds)>;

    CTrustedDeviceChecker(CSQLManager& database, KavFilter& filter, Logger& log, Sleep sleep);

    // Whether a volume of the device (instance id in UTF-8) holds an accepted application;
    // `appPath` receives its path when the matching row asks for it to be handed on (followed
    // by a TAB and "no_temp_run" when another candidate was found on that volume before it).
    bool IsTrusted(std::string_view instanceId, std::u16string& appPath);

    // Whether the executable's signature holds and its signer is exactly `signer`.
    bool VerifySigner(std::u16string_view path, std::string_view signer);

private:
    // Logs why a signature is not accepted.
    plat::signing::SignatureCheck CheckSignature(std::u16string_view path);
    // The device's volumes, looking up to five times, 2 seconds apart.
    std::vector<std::u16string> WaitForVolumes(std::string_view instanceId);

    CSQLManager& database_;
    KavFilter& filter_;
    Logger& log_;
    Sleep sleep_;
};
