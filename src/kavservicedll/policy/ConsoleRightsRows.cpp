/*
 * Reads the console's rights list into table rows. Each pair value is split on commas. A value
 * with at least eight fields and no NUL becomes one row; shorter values and values with a NUL are
 * only counted. After a "dummy" row, every later row gets kClassFileTypes as its file types.
 */
#include "kavservicedll/policy/ConsoleRightsRows.h"

#include <string_view>

#include "kavservicedll/policy/ListPairs.h"
#include "kavservicedll/policy/RightEntry.h"

namespace {

constexpr std::size_t kListRowFields = 8;

// The comma-separated fields of a console row, empty ones kept.
std::vector<std::string_view> SplitFields(std::string_view value) {
    std::vector<std::string_view> fields;
    // Empty fields are kept: "a,,b" gives three fields, and a trailing comma gives a final empty
    // one.
    for (;;) {
        const std::size_t comma = value.find(',');
        fields.push_back(value.substr(0, comma));
        if (comma == std::string_view::npos) return fields;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

std::optional<ConsoleRightsRows> ReadConsoleRightsRows(std::span<const std::uint8_t> data) {
    const std::optional<std::vector<std::string_view>> values = ReadListPairValues(data);
    if (!values) return std::nullopt;
    ConsoleRightsRows result;
    bool classMode = false;
    for (const std::string_view value : *values) {
        std::vector<std::string_view> fields = SplitFields(value);
        if (fields.size() == 1) continue;  // no comma: an empty or blank line
        // A NUL cannot travel in an SQL text or come back from the table intact.
        if (fields.size() < kListRowFields || value.find('\0') != std::string_view::npos) {
            ++result.invalidItems;
            continue;
        }
        // The class file types are applied before the "dummy" check. The dummy row only switches
        // the mode and is itself never stored.
        if (classMode) fields[6] = kClassFileTypes;
        if (fields[0] == "dummy") {
            classMode = true;
            continue;
        }
        CThrustedTable row;
        row.dwDeviceType = rights_text::ParseDecimal(fields[0]);
        row.dwVid = rights_text::ParseHex(fields[1]);
        row.dwPid = rights_text::ParseHex(fields[2]);
        row.szSerialNo = fields[3];
        row.dwRight = rights_text::ParseDecimal(fields[4]);
        // Only the exact text "1" turns the white list on.
        row.use_whitelist = fields[5] == "1" ? 1 : 0;
        row.file_types = fields[6];
        // Any rule value other than 2, including unparsable text, becomes rule 1.
        row.ft_rule = rights_text::ParseDecimal(fields[7]) == 2 ? 2 : 1;
        result.rows.push_back(std::move(row));
    }
    return result;
}
