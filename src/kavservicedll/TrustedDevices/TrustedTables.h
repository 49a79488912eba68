// The rows of the trusted-device tables: `tddevs` (models trusted by vendor and product id)
// and `tdapps` (signed applications whose presence on a device makes it trusted). Read whole
// for every lookup, so a change the console makes counts at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CSQLManager;

struct TrustedModelRow {
    std::uint32_t deviceType = 0;  // carried, not compared
    std::uint32_t vid = 0;
    std::uint32_t pid = 0;
    std::string serial;  // empty: any serial number
    std::uint32_t level = 0;
};

struct TrustedAppRow {
    std::string appName;  // path pattern; its first 10 characters stand for the volume root
    std::string exeName;
    std::string signer;  // the exact simple name of the signing certificate's subject
    std::string params;
    std::uint32_t run = 121;  // non-zero: the application's path is handed on when found
    std::uint32_t retValOk = 0;
    std::uint32_t retValFalse = 1;
};

// The rows in the order the database returns them; false, and no rows, when the table cannot
// be read.
bool ReadTrustedModels(CSQLManager& database, std::vector<TrustedModelRow>& rows);
bool ReadTrustedApps(CSQLManager& database, std::vector<TrustedAppRow>& rows);
