#include "kavservicedll/policy/FileRightsList.h"

#include <cstring>
#include <utility>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/storage/SQLManager.h"
#include "platform/text.h"

namespace {

constexpr char kSelectFiles[] =
    "SELECT item_type, item_name, item_data, access_right  FROM file_rights where item_type = 1";
constexpr std::size_t kHeaderSize = sizeof(ListChangedHeader);
constexpr std::size_t kBlockHeaderSize = 6;
constexpr std::size_t kEntryFixedSize = 22;  // size, name offset, digest, the name's NUL
constexpr std::uint16_t kNameOffset = 20;
constexpr std::size_t kMaxBlockSize = 0xFFFF;
constexpr std::size_t kDigestDigits = 32;

struct Row {
    const char* name;
    const char* digest;
};

int ReadFileRow(void* context, int columns, char** texts, char** names) {
    Row row{nullptr, nullptr};
    for (int i = 0; i < columns; ++i) {
        if (!names[i]) continue;
        if (std::strcmp(names[i], "item_name") == 0) row.name = texts[i];
        if (std::strcmp(names[i], "item_data") == 0) row.digest = texts[i];
    }
    auto* rows = static_cast<std::vector<std::pair<std::string, std::string>>*>(context);
    // A row without a name or a digest names no file the driver could check; it is marked by
    // an empty name and logged by the caller.
    if (!row.name || !row.digest)
        rows->emplace_back(std::string(), row.name ? row.name : "(no name)");
    else
        rows->emplace_back(row.name, row.digest);
    return 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 16 bytes of a digest text; all zero (which no content hashes to in practice) for a text
// that is not 32 hexadecimal digits.
void DigestBytes(const std::string& text, std::uint8_t* out) {
    std::memset(out, 0, 16);
    if (text.size() != kDigestDigits) return;
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            std::memset(out, 0, 16);
            return;
        }
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
}

bool IsDigestText(const std::string& text) {
    if (text.size() != kDigestDigits) return false;
    for (const char c : text)
        if (HexValue(c) < 0) return false;
    return true;
}

void PutU16(std::uint8_t* at, std::size_t value) {
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

}  // namespace

FileRightsList& FileRightsList::Instance() {
    static FileRightsList list(CSQLManager::Instance(), Logger::Instance());
    return list;
}

FileRightsList::FileRightsList(CSQLManager& database, Logger& log)
    : database_(database), log_(log) {}

void FileRightsList::LoadList() {
    items_.clear();
    std::vector<std::pair<std::string, std::string>> rows;
    if (!database_.ExecWithCallback(kSelectFiles, &ReadFileRow, &rows)) {
        if (database_.IsOpen())
            KLOG_TO(log_, LogLevel::Error,
                    "The file white list cannot be read; the driver gets an empty list.");
        return;
    }
    for (auto& [name, digest] : rows) {
        if (name.empty()) {
            KLOG_TO(log_, LogLevel::Warn,
                    "File white list: the entry %s has no file name or no digest; it is left out.",
                    digest);
            continue;
        }
        if (!IsDigestText(digest)) {
            KLOG_TO(log_, LogLevel::Warn,
                    "File white list: the digest of %s is not 32 hexadecimal digits; no file "
                    "can match it.",
                    name);
        }
        items_.emplace(std::move(name), std::move(digest));  // the first row of a name wins
    }
}

std::vector<std::uint8_t> FileRightsList::BuildWhiteList() const {
    std::vector<std::pair<std::u16string, const std::string*>> entries;
    std::size_t blockSize = kBlockHeaderSize;
    std::size_t leftOut = 0;
    for (const auto& [name, digest] : items_) {
        std::u16string wide = plat::text::ToUtf16(name);
        const std::size_t entrySize = 2 * wide.size() + kEntryFixedSize;
        // The block's sizes are 16-bit: an entry past them cannot be described, so it is not
        // sent (it then allows nothing, which is the safe side).
        if (blockSize + entrySize > kMaxBlockSize) {
            ++leftOut;
            continue;
        }
        blockSize += entrySize;
        entries.emplace_back(std::move(wide), &digest);
    }
    if (leftOut > 0)
        KLOG_TO(log_, LogLevel::Error,
                "File white list: %u entries do not fit in the driver's list and are left out.",
                static_cast<unsigned>(leftOut));

    std::vector<std::uint8_t> buffer(kHeaderSize + blockSize, 0);
    // The header counts the data after it, as the handler of "list changed" reads it.
    ListChangedHeader header{list_kind::kFileWhiteList, static_cast<std::uint32_t>(blockSize),
                             nullptr};
    std::memcpy(buffer.data(), &header, sizeof header);
    std::uint8_t* block = buffer.data() + kHeaderSize;
    PutU16(block, blockSize);
    PutU16(block + 2, entries.size());
    PutU16(block + 4, kBlockHeaderSize);
    std::uint8_t* at = block + kBlockHeaderSize;
    for (const auto& [name, digest] : entries) {
        const std::size_t entrySize = 2 * name.size() + kEntryFixedSize;
        PutU16(at, entrySize);
        PutU16(at + 2, kNameOffset);
        DigestBytes(*digest, at + 4);
        for (std::size_t i = 0; i < name.size(); ++i) PutU16(at + kNameOffset + 2 * i, name[i]);
        at += entrySize;  // the name's NUL is already zero
    }
    return buffer;
}
