// The rows of the rights list the console sends with "PUT:RIGHTS:*". Each pair's value is one
// row "type,vid,pid,serial number,right,use white list,file types,file-type rule" with vid and
// pid in hexadecimal; a row whose type is "dummy" makes every later row a class entry. The list
// comes from outside the service: it is read whole before anything is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kavservicedll/storage/Tables.h"

struct ConsoleRightsRows {
    std::vector<CThrustedTable> rows;  // in the order sent
    std::size_t invalidItems = 0;      // rows with too few fields or with a NUL, left out
};

// Nothing when the pair stream itself is broken (see ReadListPairValues): such a list is not
// the one the console sent. Values without a comma (blank lines) are skipped silently.
std::optional<ConsoleRightsRows> ReadConsoleRightsRows(std::span<const std::uint8_t> data);
