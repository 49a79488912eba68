/*
 * Sends one text request to the service over its named pipe and turns the reply into console
 * output. AskServiceVerbatim converts the request to UTF-16, sends it, and treats an empty answer
 * as failure, printing advice chosen by the pipe call's result. AskService adds a check for the
 * service's access-denied reply. SplitRows cuts a reply into tab-separated rows. PrintTable
 * measures column widths and prints through PrintTableRow, which callers may keep calling with the
 * widths it returns.
 */
#include "console_client.h"

#include <algorithm>
#include <iostream>
#include <string_view>

#include "errors.h"
#include "platform/text.h"
#include "qor/pipes/QORNamedPipesClient.h"

namespace wardline {

namespace {

constexpr std::string_view kAccessDeniedReply = "ERROR:ACCESS DENIED";

}  // namespace

bool AskServiceVerbatim(const std::string& request, std::string& reply) {
    const std::u16string wide = plat::text::ToUtf16(request);
    std::u16string answer;
    // The byte count includes the terminating null: a 3-character request is sent as (3 + 1) * 2 =
    // 8 bytes.
    const qorpipes::HRESULT result = KavSendPipeRequest3(
        u"service", wide.c_str(), static_cast<std::uint32_t>((wide.size() + 1) * 2), answer);
    // Failure is judged by the empty answer, not by the result alone; the result only picks which
    // advice is printed.
    if (answer.empty()) {
        if (result == static_cast<qorpipes::HRESULT>(0x80070005))
            ReportFailure(
                "access denied to the service's pipe: run wardline as an administrator "
                "(root)");
        else if (result == static_cast<qorpipes::HRESULT>(0x80070002)) {
            // No pipe also when there is no workstation at all; that says what to do first.
            if (ModelPresent())
                ReportFailure(
                    "the service does not listen on its pipe: start it with 'wardline service "
                    "start \"Wardline Varod\"' (after 'wardline machine install')");
        } else
            ReportFailure("the service gave no reply (result " +
                          std::to_string(static_cast<std::uint32_t>(result)) +
                          "): look at its log for the request");
        return false;
    }
    // The answer is read only up to its first null, so trailing nulls from the pipe do not become
    // part of the reply.
    reply = plat::text::ToUtf8(std::u16string_view(answer.c_str()));
    return true;
}

bool AskService(const std::string& request, std::string& reply) {
    if (!AskServiceVerbatim(request, reply)) return false;
    // The service's refusal of an administrator's command is the whole reply: shown as data it
    // would read as an empty list or a setting's value.
    if (reply == kAccessDeniedReply) {
        ReportFailure(
            "the service refused the request: access denied; its administrator "
            "commands are for root and the account that owns the workstation model, so "
            "run wardline as one of them");
        return false;
    }
    return true;
}

std::vector<std::vector<std::string>> SplitRows(const std::string& reply) {
    std::vector<std::vector<std::string>> rows;
    size_t start = 0;
    // A reply ending in '\n' ends the loop with start equal to the size, so no empty last row is
    // made. An empty reply gives no rows, but a blank line in the middle gives a row of one empty
    // field.
    while (start < reply.size()) {
        size_t end = reply.find('\n', start);
        if (end == std::string::npos) end = reply.size();
        std::vector<std::string> fields;
        const std::string line = reply.substr(start, end - start);
        size_t from = 0;
        while (true) {
            const size_t tab = line.find('\t', from);
            // When no tab is left, tab is npos and substr takes the rest of the line; "a\tb" gives
            // {"a", "b"} and "a" gives {"a"}.
            fields.push_back(line.substr(from, tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        rows.push_back(std::move(fields));
        start = end + 1;
    }
    return rows;
}

std::vector<size_t> PrintTable(const std::vector<std::string>& header,
                               const std::vector<std::vector<std::string>>& rows) {
    // The header sets the number of columns; cells past its count are neither measured nor
    // printed.
    std::vector<size_t> widths(header.size());
    for (size_t c = 0; c < header.size(); ++c) widths[c] = header[c].size();
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size() && c < widths.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    PrintTableRow(widths, header);
    for (const auto& row : rows) PrintTableRow(widths, row);
    return widths;
}

void PrintTableRow(std::vector<size_t>& widths, const std::vector<std::string>& cells) {
    std::string line;
    for (size_t c = 0; c < widths.size(); ++c) {
        const std::string cell = c < cells.size() ? cells[c] : "";
        // The column widens before padding, so a cell longer than its column prints whole, and
        // later rows using the same widths align to it.
        widths[c] = std::max(widths[c], cell.size());
        line += cell;
        // Each column but the last is padded to its width plus two spaces; the last is not padded,
        // so lines carry no trailing spaces.
        if (c + 1 < widths.size()) line += std::string(widths[c] - cell.size() + 2, ' ');
    }
    std::cout << line << '\n';
}

}  // namespace wardline
