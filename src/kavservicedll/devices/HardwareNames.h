// Vendor and product names by USB/PCI id, from the read-only database "hwnames.s3db" that is
// installed beside the service host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

struct sqlite3;

class HardwareNames {
public:
    // The process's names, over "hwnames.s3db" in the running executable's folder, opened on
    // first use and kept open until process exit.
    static HardwareNames& Instance();

    // Opens `database` read-only; a database that cannot be opened names nothing.
    explicit HardwareNames(const std::filesystem::path& database);
    ~HardwareNames();
    HardwareNames(const HardwareNames&) = delete;
    HardwareNames& operator=(const HardwareNames&) = delete;

    bool isOpen() const { return db_ != nullptr; }

    // Both names of a vendor id and product id (each taken as 16 bits); an unknown vendor gives
    // two empty names, a known vendor with an unknown product an empty product name.
    void LookupNames(std::uint32_t vendorId, std::uint32_t productId, std::string& vendorName,
                     std::string& productName);

private:
    sqlite3* db_ = nullptr;
    std::mutex lock_;
};
