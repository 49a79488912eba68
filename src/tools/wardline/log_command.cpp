#include "log_command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "console_client.h"
#include "errors.h"

namespace wardline {

namespace {

using nlohmann::json;

struct LogArgs {
    bool files = false;
    unsigned limit = 20;
    std::string where;
    bool follow = false;
    bool json = false;
};

// The columns of a page of the log, by position.
enum LogColumn : size_t {
    kPid = 0,
    kVid = 1,
    kSerial = 2,
    kTime = 4,
    kEventType = 5,
    kDescription = 6,
    kFriendlyName = 7,
    kUser = 11,
    kFileName = 13,
    kFileHash = 19,
    kColumns = 20,
};

constexpr auto kFollowInterval = std::chrono::seconds(1);

std::string EventName(const std::string& type) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"1", "connected"},         {"2", "disconnected"},       {"3", "allowed"},
        {"4", "blocked/read-only"}, {"5", "file read"},          {"6", "file written"},
        {"7", "file read+written"}, {"8", "file renamed"},       {"9", "file deleted"},
        {"10", "trusted"},          {"11", "not trusted"},       {"22", "offline password"},
        {"23", "user logged on"},   {"24", "companion copy in"}, {"25", "companion copy out"},
        {"33", "user logged off"},
    };
    for (const auto& [number, name] : kNames)
        if (type == number) return name;
    return "event " + type;
}

std::string Condition(const LogArgs& args) {
    std::string condition;
    if (args.files) condition = "dl.evtType IN (5, 6, 7, 8, 9)";
    if (!args.where.empty())
        condition = condition.empty() ? args.where : condition + " AND (" + args.where + ")";
    return condition;
}

// "condition AND more", either of them possibly empty.
std::string Both(const std::string& condition, const std::string& more) {
    if (condition.empty()) return more;
    if (more.empty()) return condition;
    return "(" + condition + ") AND " + more;
}

// One page of rows; `limit` is a number or "*" for every row.
bool Page(const std::string& condition, const std::string& limit, const std::string& order,
          std::vector<std::vector<std::string>>& rows) {
    std::string request = "GET:LOG:FILTER:0:" + limit + ":";
    if (!condition.empty()) request += "WHERE:" + condition + ":";
    request += "ORDER:" + order;
    std::string reply;
    if (!AskService(request, reply)) return false;
    rows = SplitRows(reply);
    std::erase_if(rows, [](const auto& row) { return row.size() < kColumns; });
    return true;
}

// The newest `count` rows, oldest first.
bool Newest(const std::string& condition, unsigned count,
            std::vector<std::vector<std::string>>& rows) {
    if (!Page(condition, std::to_string(count), "dl.event_id DESC", rows)) return false;
    std::reverse(rows.begin(), rows.end());
    return true;
}

bool Count(const std::string& condition, unsigned long& count) {
    std::string reply;
    if (!AskService("GET:LOG:COUNT:" + (condition.empty() ? "" : "WHERE:" + condition), reply))
        return false;
    if (reply.empty() || reply.find_first_not_of("0123456789\n") != std::string::npos) {
        ReportFailure("the log refused the condition (it must read, never write): check --where");
        return false;
    }
    count = std::stoul(reply);
    return true;
}

std::string IdAbove(std::uint64_t id) {
    return "dl.event_id > " + std::to_string(id);
}

// Whether the log holds a row whose event id is above `id`.
bool AnyAbove(std::uint64_t id, bool& any) {
    unsigned long count = 0;
    if (!Count(IdAbove(id), count)) return false;
    any = count != 0;
    return true;
}

// The largest event id in the log, found from `known` on (a bound no larger than it): a page
// does not carry the ids, but a count of the rows above an id can tell. The search first doubles
// its step, since new ids lie a little above the known one.
bool LargestEventId(std::uint64_t known, std::uint64_t& largest) {
    constexpr std::uint64_t kLargestStored = std::numeric_limits<std::int64_t>::max();
    bool any = false;
    if (!AnyAbove(known, any)) return false;
    if (!any) {
        largest = known;
        return true;
    }
    std::uint64_t below = known;  // some row lies above it
    std::uint64_t above = known;  // none lies above it, once found
    for (std::uint64_t step = 1;; step *= 2) {
        above = step > kLargestStored - known ? kLargestStored : known + step;
        if (!AnyAbove(above, any)) return false;
        if (!any || above == kLargestStored) break;
        below = above;
    }
    while (above - below > 1) {
        const std::uint64_t middle = below + (above - below) / 2;
        if (!AnyAbove(middle, any)) return false;
        (any ? below : above) = middle;
    }
    largest = above;
    return true;
}

// The rows that meet the condition written after event `last`, oldest first; `last` moves on
// to the newest event. Rows are followed by their ids rather than by the count of the log, which
// a prune or a clear shrinks while new rows arrive: the count can stay the same and hide them.
bool After(const std::string& condition, std::uint64_t& last,
           std::vector<std::vector<std::string>>& rows) {
    rows.clear();
    std::uint64_t newest = last;
    if (!LargestEventId(last, newest)) return false;
    if (newest == last) return true;
    const std::string range = IdAbove(last) + " AND dl.event_id <= " + std::to_string(newest);
    if (!Page(Both(condition, range), "*", "dl.event_id ASC", rows)) return false;
    last = newest;
    return true;
}

// The digest only where every row may have one: device rows would show an empty column.
bool ShowsDigest(const LogArgs& args) {
    return args.files || args.json;
}

std::vector<std::string> Shown(const LogArgs& args, const std::vector<std::string>& row) {
    const std::string device = row[kFriendlyName].empty() ? row[kDescription] : row[kFriendlyName];
    std::vector<std::string> shown = {row[kTime],    EventName(row[kEventType]),
                                      device,        row[kVid] + ":" + row[kPid],
                                      row[kSerial],  row[kUser],
                                      row[kFileName]};
    if (ShowsDigest(args)) shown.push_back(row[kFileHash]);
    return shown;
}

std::vector<std::string> Header(const LogArgs& args) {
    std::vector<std::string> header = {"TIME",   "EVENT", "DEVICE", "VID:PID",
                                       "SERIAL", "USER",  "FILE"};
    if (ShowsDigest(args)) header.push_back("MD5");
    return header;
}

// The first call prints the header with the rows and keeps the columns' widths in `widths`;
// the rows of later calls, while following, line up under it.
void Print(const LogArgs& args, const std::vector<std::vector<std::string>>& rows,
           std::vector<size_t>& widths) {
    if (args.json) {
        const std::vector<std::string> names = Header(args);
        for (const auto& row : rows) {
            json line;
            const auto shown = Shown(args, row);
            for (size_t c = 0; c < names.size(); ++c) line[names[c]] = shown[c];
            line["EVENT TYPE"] = row[kEventType];
            std::cout << line.dump() << '\n';
        }
        std::cout.flush();
        return;
    }
    std::vector<std::vector<std::string>> table;
    for (const auto& row : rows) table.push_back(Shown(args, row));
    if (widths.empty()) {
        widths = PrintTable(Header(args), table);
    } else {
        for (const auto& row : table) PrintTableRow(widths, row);
    }
    std::cout.flush();
}

int RunLog(const LogArgs& args) {
    const std::string condition = Condition(args);
    // Following starts from the newest event at the start: the first page ends at it, so that a
    // row written meanwhile is shown once, by the first poll.
    std::uint64_t last = 0;
    if (args.follow && !LargestEventId(0, last)) return kExitFailure;
    std::vector<std::vector<std::string>> rows;
    if (!Newest(args.follow ? Both(condition, "dl.event_id <= " + std::to_string(last)) : condition,
                args.limit, rows))
        return kExitFailure;
    if (rows.empty() && !args.where.empty()) {
        // An empty page may be a condition the log refused; its count tells.
        unsigned long count = 0;
        if (!Count(condition, count)) return kExitFailure;
    }
    std::vector<size_t> widths;
    Print(args, rows, widths);
    while (args.follow) {
        std::this_thread::sleep_for(kFollowInterval);
        if (!After(condition, last, rows)) return kExitFailure;
        if (!rows.empty()) Print(args, rows, widths);
    }
    return kExitOk;
}

}  // namespace

void AddLogCommand(CLI::App& app, Action& action) {
    auto args = std::make_shared<LogArgs>();
    CLI::App* log = app.add_subcommand(
        "log", "Print the running service's devices log (device and file events), newest last");
    log->add_flag("--files", args->files, "Only file operations, with each file's MD5");
    log->add_option("--limit", args->limit, "How many of the newest rows (default 20)")
        ->check(CLI::Range(1u, 100000u));
    log->add_option("--where", args->where,
                    "SQL condition on the log's columns, e.g. \"dl.evtType = 1\" (read only)");
    log->add_flag("--follow", args->follow,
                  "Keep printing new rows as they are written, until interrupted (Ctrl-C)");
    log->add_flag("--json", args->json, "One JSON object per row instead of a table");
    log->callback([&action, args] { action = [args] { return RunLog(*args); }; });
}

}  // namespace wardline
