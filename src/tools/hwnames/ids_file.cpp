/*
 * Reads the vendor list line by line: leading tabs sort each line, ReadEntry splits "hhhh name"
 * into id and trimmed name, and the latest vendor id is carried to the product lines beneath it.
 */
#include "ids_file.h"

#include <optional>
#include <string>

namespace {

bool IsHex(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

std::uint32_t HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return static_cast<std::uint32_t>(ch - '0');
    if (ch >= 'a' && ch <= 'f') return static_cast<std::uint32_t>(ch - 'a' + 10);
    return static_cast<std::uint32_t>(ch - 'A' + 10);
}

bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t';
}

// Strips '\r' too, so files with CRLF line ends read alike.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

struct Entry {
    std::uint32_t id = 0;
    std::string_view name;
};

// "hhhh<blanks>name": exactly four hexadecimal digits, at least one blank, a name.
std::optional<Entry> ReadEntry(std::string_view text) {
    // Four digits, one blank and one name character make six at least.
    if (text.size() < 6) return std::nullopt;
    Entry entry;
    for (size_t i = 0; i < 4; ++i) {
        if (!IsHex(text[i])) return std::nullopt;
        entry.id = entry.id * 16 + HexValue(text[i]);
    }
    if (!IsBlank(text[4])) return std::nullopt;
    // The name is a view into the caller's line and lasts only as long as it.
    entry.name = Trim(text.substr(5));
    if (entry.name.empty()) return std::nullopt;
    return entry;
}

}  // namespace

void ReadIdsFile(std::istream& in, const IdsHandlers& handlers) {
    std::optional<std::uint32_t> vendor;
    for (std::string line; std::getline(in, line);) {
        const std::string_view text = line;
        // Blank lines and lines starting with '#' are skipped.
        if (Trim(text).empty() || text.front() == '#') continue;
        if (text.front() != '\t') {
            const std::optional<Entry> entry = ReadEntry(text);
            if (!entry) return;  // the sections after the vendor list
            vendor = entry->id;
            handlers.vendor(entry->id, entry->name);
            continue;
        }
        if (text.size() > 1 && text[1] == '\t') continue;  // interface or subsystem
        // A product line before any vendor has no owner and is dropped.
        if (!vendor) continue;
        if (const std::optional<Entry> entry = ReadEntry(text.substr(1))) {
            handlers.product(*vendor, entry->id, entry->name);
        }
    }
}
