// The tool as the administrator's console: one request to the service's pipe and its reply.
#pragma once

#include <string>
#include <vector>

namespace wardline {

// Sends `request` to the service and stores its reply text in `reply`. On failure, the
// service's refusal of the caller included, prints why and what to do next, and returns false.
bool AskService(const std::string& request, std::string& reply);

// As AskService, but any reply the service gives, its refusal too, is the caller's to show.
bool AskServiceVerbatim(const std::string& request, std::string& reply);

// The reply's lines, each split at tabs; a trailing empty line is dropped.
std::vector<std::vector<std::string>> SplitRows(const std::string& reply);

// Prints `rows` under `header` as aligned columns; gives the columns' widths, for rows that
// come later.
std::vector<size_t> PrintTable(const std::vector<std::string>& header,
                               const std::vector<std::vector<std::string>>& rows);
// Prints one more row of a table, padded to `widths`; a longer cell widens its column from then.
void PrintTableRow(std::vector<size_t>& widths, const std::vector<std::string>& cells);

}  // namespace wardline
