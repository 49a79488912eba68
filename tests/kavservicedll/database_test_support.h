// What the database tests share: a fresh workstation model whose log goes to C:\qorclient.log
// and is read back entry by entry, rows read through the manager, and a trace of the
// statements a manager's connection runs.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/storage/SQLManager.h"
#include "platform/paths.h"
#include "support/temp_machine.h"

namespace dbtest {

inline constexpr char16_t kExe[] = u"C:\\Program Files\\Kestrova\\QOR\\QORService.exe";
inline constexpr char16_t kLogFile[] = u"C:\\qorclient.log";
inline constexpr char16_t kLocalAppData[] =
    u"C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local";
inline constexpr char16_t kDatabasePath[] =
    u"C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\Kestrova\\QOR\\Brisvault.db";

inline std::filesystem::path Host(std::u16string_view windowsPath) {
    return *plat::paths::ToHost(windowsPath);
}

// One line of the log: "MM-DD HH:MM:SS.mmm thread LEVEL  message [Function file:line]".
struct LogEntry {
    std::string level;  // "DEBUG", "INFO", "WARN", "ERROR"
    std::string message;
    std::string function;
    long timeMs = 0;  // since midnight
};

inline bool StartsEntry(std::string_view line) {
    static constexpr std::string_view kShape = "00-00 00:00:00.000 ";
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if ((kShape[i] == '0') != digit) return false;
        if (!digit && line[i] != kShape[i]) return false;
    }
    return true;
}

inline std::vector<LogEntry> ParseLog(const std::string& content) {
    std::vector<std::string> records;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        if (StartsEntry(line) || records.empty())
            records.push_back(line);
        else
            records.back() += "\n" + line;  // a message with a line feed in it
    }
    std::vector<LogEntry> entries;
    for (const std::string& record : records) {
        LogEntry entry;
        entry.timeMs = std::stol(record.substr(6, 2)) * 3600000 +
                       std::stol(record.substr(9, 2)) * 60000 +
                       std::stol(record.substr(12, 2)) * 1000 + std::stol(record.substr(15, 3));
        const size_t thread = 19;
        const size_t level = record.find(' ', thread) + 1;
        entry.level = record.substr(level, 6);
        entry.level.erase(entry.level.find_last_not_of(' ') + 1);
        const size_t site = record.rfind(" [");
        entry.message = record.substr(level + 7, site - (level + 7));
        const std::string inside = record.substr(site + 2, record.size() - site - 3);
        entry.function = inside.substr(0, inside.rfind(' '));
        entries.push_back(entry);
    }
    return entries;
}

// A fresh workstation; `logger` writes to C:\qorclient.log.
class DatabaseTest : public testing::Test {
protected:
    DatabaseTest() {
        std::ofstream(Host(kLogFile), std::ios::binary);
        logger = Logger::Create(kExe);
    }

    std::vector<LogEntry> Log() const {
        std::ifstream in(Host(kLogFile), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return ParseLog(content.str());
    }

    // The messages of one level, in order.
    std::vector<std::string> Messages(std::string_view level) const {
        std::vector<std::string> messages;
        for (const LogEntry& entry : Log())
            if (entry.level == level) messages.push_back(entry.message);
        return messages;
    }

    TempMachine machine;
    std::unique_ptr<Logger> logger;
};

// Every row of a query, NULL as "<null>", through the manager.
using Rows = std::vector<std::vector<std::string>>;
inline Rows Query(CSQLManager& manager, std::string_view sql) {
    Rows rows;
    const bool ok = manager.ExecWithCallback(
        sql,
        [](void* context, int columns, char** texts, char**) {
            std::vector<std::string> row;
            for (int i = 0; i < columns; ++i) row.emplace_back(texts[i] ? texts[i] : "<null>");
            static_cast<Rows*>(context)->push_back(row);
            return 0;
        },
        &rows);
    EXPECT_TRUE(ok) << sql;
    return rows;
}

// The statements the manager's connection runs while the trace lives, one per statement of a
// multi-statement text, as written.
class StatementTrace {
public:
    explicit StatementTrace(CSQLManager& manager) : db_(manager.LockedConnection().db()) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::Record, this);
    }
    ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    std::vector<std::string> statements() const {
        std::lock_guard hold(lock_);
        return statements_;
    }

private:
    static int Record(unsigned, void* context, void*, void* text) {
        auto* self = static_cast<StatementTrace*>(context);
        std::lock_guard hold(self->lock_);
        self->statements_.emplace_back(static_cast<const char*>(text));
        return 0;
    }

    sqlite3* db_;
    mutable std::mutex lock_;
    std::vector<std::string> statements_;
};

}  // namespace dbtest
