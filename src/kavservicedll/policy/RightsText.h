// The texts of the rights list: the numbered rights text whose MD5 digest is the rights hash
// shown in the log, and the TAB-separated list the console reads with "GET:RIGHTS:*".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kavservicedll/policy/RightEntry.h"

namespace rights_text {

// The most characters (bytes) a row of the rights text has.
inline constexpr size_t kRowTextLimit = 254;

// One row: "%d,%04x,%04x,%s,%d,%d,%s,%d" when both vendor id and product id are non-zero, else
// "%d,%x,%x,%s,%d,%d,%s,%d" (device type, vendor id, product id, serial number, right code, use
// white list as 0 or 1, file types, file-type rule).
//
// A row longer than kRowTextLimit (a very long serial number or file-types text) keeps its
// first 221 bytes, cut back to a whole UTF-8 character, followed by '~' and the 32-digit MD5 of
// the whole row: it stays within the limit, and since the digest covers the part that was cut,
// two lists that differ only past the limit still give different rights hashes. Rows within
// the limit are exactly the formatted text.
std::string RowText(const RightEntry& entry);

// The rights text of a list and what the log shows of it.
struct Dump {
    std::vector<std::string> rows;  // the row texts of the non-class entries, in load order
    std::string text;               // "0<eov>row0<eop>1<eov>row1..."; empty for no rows
    std::string hash;               // MD5 of `text`, 32 lowercase hexadecimal digits
};
Dump DumpRights(const std::vector<RightEntry>& entries);

// Every entry, class entries included, one line each: type in decimal, vendor id and product id
// in lowercase hexadecimal without leading zeros, serial number, right code in decimal, use
// white list as 0 or 1, file types, file-type rule in decimal, TAB-separated, each line ended
// by LF.
std::u16string ConsoleText(const std::vector<RightEntry>& entries);

}  // namespace rights_text
