// The file white list: files, by name and the MD5 digest of their content, that stay writable
// on volumes whose right carries the use-white-list flag. Kept in `file_rights`, loaded at
// service start and sent to the filter driver in one block.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CSQLManager;
class Logger;

class FileRightsList {
public:
    // The process's list, on the process's database and log.
    static FileRightsList& Instance();
    FileRightsList(CSQLManager& database, Logger& log);

    // Reloads the list from the table. A row the driver could not use is logged.
    void LoadList();

    // The list as the payload of a 401 "list changed" event of kind 5: a 16-byte header, then
    // the block the driver takes (its own size first). Entries that would take the block past
    // its 16-bit size are left out, and logged.
    std::vector<std::uint8_t> BuildWhiteList() const;

    // File name -> digest text, in the order they are sent.
    const std::map<std::string, std::string>& Items() const { return items_; }

private:
    CSQLManager& database_;
    Logger& log_;
    std::map<std::string, std::string> items_;
};
