/*
 * Opens the names database read-only, once, and answers a vendor and product look-up with one
 * prepared query per call, serialised by a mutex over the shared connection. The outer join keeps
 * a known vendor's row even when no product matches, so the product column comes back null; an
 * unknown vendor yields no row at all.
 */
#include "kavservicedll/devices/HardwareNames.h"

#include <sqlite3.h>
#include <optional>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sqlite_stmt.h"

namespace {

constexpr char kQuery[] =
    "SELECT v.vendor_name, p.product_name FROM vendors v LEFT OUTER JOIN products p ON "
    "(v.vendor_id = p.vendor_id AND p.product_id = ?) WHERE v.vendor_id = ?";

// Returns an empty path when the executable's path cannot be read or the folder cannot be turned
// into a host path; the constructor then opens nothing.
std::filesystem::path BesideExecutable() {
    std::u16string exe;
    if (plat::process::CurrentExecutablePath(exe) != plat::ERROR_SUCCESS) return {};
    std::u16string path(plat::paths::Folder(exe));
    path += u"hwnames.s3db";
    const std::optional<std::filesystem::path> host = plat::paths::ToHost(path);
    return host ? *host : std::filesystem::path();
}

}  // namespace

HardwareNames& HardwareNames::Instance() {
    static HardwareNames names(BesideExecutable());
    return names;
}

HardwareNames::HardwareNames(const std::filesystem::path& database) {
    if (database.empty()) return;
    // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed and the pointer
    // cleared; isOpen then reports false.
    if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

HardwareNames::~HardwareNames() {
    sqlite3_close(db_);
}

void HardwareNames::LookupNames(std::uint32_t vendorId, std::uint32_t productId,
                                std::string& vendorName, std::string& productName) {
    // Both names are cleared first, so every early return leaves them empty.
    vendorName.clear();
    productName.clear();
    if (!db_) return;
    std::lock_guard hold(lock_);
    plat::SqliteStmt query(db_, kQuery);
    if (!query.ok()) return;
    // Placeholder 1 is the product id and 2 the vendor id; only the low 16 bits are bound, so
    // 0x1234ABCD is looked up as 0xABCD.
    query.bind(1, static_cast<std::int64_t>(productId & 0xFFFF));
    query.bind(2, static_cast<std::int64_t>(vendorId & 0xFFFF));
    if (query.step() != SQLITE_ROW) return;
    if (!query.isNull(0)) vendorName = query.text(0);
    if (!query.isNull(1)) productName = query.text(1);
}
