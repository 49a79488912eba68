// A thin owner of a prepared SQLite statement, for the model database and the product's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace plat {

class SqliteStmt {
public:
    SqliteStmt(sqlite3* db, std::string_view sql);
    ~SqliteStmt();
    SqliteStmt(const SqliteStmt&) = delete;
    SqliteStmt& operator=(const SqliteStmt&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    int prepareResult() const { return prepareResult_; }

    SqliteStmt& bind(int index, std::int64_t value);
    SqliteStmt& bind(int index, std::string_view text);
    SqliteStmt& bindBlob(int index, const void* data, size_t size);
    SqliteStmt& bindNull(int index);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    void reset();

    std::int64_t int64(int column) const;
    std::string text(int column) const;
    std::vector<std::uint8_t> blob(int column) const;
    bool isNull(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    int prepareResult_ = 0;  // SQLITE_OK
};

}  // namespace plat
