// hwnames_gen OUTPUT [IDS_FILE...]: writes the SQLite database of vendor and product names
// from usb.ids/pci.ids files. Where several files name the same id, the first file's name is
// kept. The database is built beside OUTPUT and renamed over it, so a reader never sees half of
// it. A file that cannot be read is reported and left out.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ids_file.h"

namespace {

// The primary keys are what let INSERT OR IGNORE keep the first name given for an id; a later
// file's row for it is dropped.
constexpr char kSchema[] =
    "CREATE TABLE vendors (vendor_id INTEGER PRIMARY KEY, vendor_name TEXT);"
    "CREATE TABLE products (vendor_id INTEGER, product_id INTEGER, product_name TEXT, "
    "PRIMARY KEY (vendor_id, product_id));";

// Owns one prepared statement; a failed prepare leaves stmt_ null, which ok() reports and
// sqlite3_finalize accepts as a no-op.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // Binds the ids to parameters 1, 2, … and the name to the next one, steps once and resets, so
    // the statement can run again with new values.
    bool Run(std::initializer_list<std::uint32_t> ids, std::string_view name) {
        int index = 1;
        for (const std::uint32_t id : ids) sqlite3_bind_int64(stmt_, index++, id);
        // SQLITE_TRANSIENT makes SQLite copy the name, whose line buffer the reader reuses for the
        // next line.
        sqlite3_bind_text(stmt_, index, name.data(), static_cast<int>(name.size()),
                          SQLITE_TRANSIENT);
        const int result = sqlite3_step(stmt_);
        sqlite3_reset(stmt_);
        return result == SQLITE_DONE;
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    std::fprintf(stderr, "hwnames_gen: %s\n", message ? message : "statement failed");
    sqlite3_free(message);
    return false;
}

bool Fill(sqlite3* db, int files, char** paths) {
    // All inserts run in one transaction; without the COMMIT at the end none of them reaches the
    // file.
    if (!Exec(db, kSchema) || !Exec(db, "BEGIN")) return false;
    Statement vendor(db, "INSERT OR IGNORE INTO vendors VALUES (?, ?)");
    Statement product(db, "INSERT OR IGNORE INTO products VALUES (?, ?, ?)");
    if (!vendor.ok() || !product.ok()) return false;
    bool ok = true;
    for (int i = 0; i < files; ++i) {
        std::ifstream in(paths[i], std::ios::binary);
        // An unreadable file is skipped with a warning and does not fail the run.
        if (!in) {
            std::fprintf(stderr, "hwnames_gen: warning: cannot read %s\n", paths[i]);
            continue;
        }
        ReadIdsFile(in, {[&](std::uint32_t id, std::string_view name) {
                             // The insert runs before `ok` is tested, so one failed row still lets
                             // the rest of the files be read.
                             ok = vendor.Run({id}, name) && ok;
                         },
                         [&](std::uint32_t vendorId, std::uint32_t id, std::string_view name) {
                             ok = product.Run({vendorId, id}, name) && ok;
                         }});
    }
    return ok && Exec(db, "COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: hwnames_gen OUTPUT [IDS_FILE...]\n");
        return 2;
    }
    const std::filesystem::path output = argv[1];
    std::filesystem::path building = output;
    building += ".building";
    std::error_code ignored;
    // A leftover file from an earlier run would already hold the tables, and CREATE TABLE would
    // fail.
    std::filesystem::remove(building, ignored);

    sqlite3* db = nullptr;
    bool ok = sqlite3_open(building.c_str(), &db) == SQLITE_OK && Fill(db, argc - 2, argv + 2);
    // Close runs even when opening or filling failed; a failed close also counts as failure.
    ok = sqlite3_close(db) == SQLITE_OK && ok;
    std::error_code error;
    // OUTPUT is replaced only after the database is complete and closed.
    if (ok) std::filesystem::rename(building, output, error);
    if (!ok || error) {
        std::fprintf(stderr, "hwnames_gen: cannot write %s\n", output.c_str());
        std::filesystem::remove(building, ignored);
        return 1;
    }
    return 0;
}
