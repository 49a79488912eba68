#include "kavservicedll/kavfilter/sys/WhiteList.h"

#include <openssl/evp.h>

#include <algorithm>

#include "kavservicedll/kavfilter/sys/interface/LittleEndian.h"

namespace kavflt {

namespace {

constexpr std::size_t kBlockHeaderSize = 6;
constexpr std::size_t kFirstEntryOffset = 6;
constexpr std::size_t kEntryNameOffset = 20;  // size, name offset, digest
constexpr std::size_t kEntryDigestOffset = 4;

bool Md5(const std::uint8_t* data, std::size_t size, std::array<std::uint8_t, 16>& digest) {
    unsigned int length = 0;
    return EVP_Digest(data, size, digest.data(), &length, EVP_md5(), nullptr) == 1 &&
           length == digest.size();
}

// Reads the entries of a validated block. An entry that does not fit in the block or whose
// name lies outside it ends the list: only the first entry is checked by the validation, and
// a later bad one must not make the list read past its end.
std::vector<WhiteList::Entry> ReadEntries(const std::uint8_t* block, std::size_t total,
                                          std::size_t count) {
    std::vector<WhiteList::Entry> entries;
    std::size_t offset = kFirstEntryOffset;
    for (std::size_t i = 0; i < count && offset + 4 <= total; ++i) {
        std::size_t entrySize = le::ReadU16(block + offset);
        std::size_t nameOffset = le::ReadU16(block + offset + 2);
        if (entrySize == 0) break;
        if (entrySize < kEntryNameOffset || offset + entrySize > total ||
            nameOffset < kEntryNameOffset || nameOffset >= entrySize) {
            break;
        }
        WhiteList::Entry entry;
        std::copy_n(block + offset + kEntryDigestOffset, entry.digest.size(), entry.digest.begin());
        entry.name = le::ReadText(block + offset + nameOffset, (entrySize - nameOffset) / 2);
        entries.push_back(std::move(entry));
        offset += entrySize;
    }
    return entries;
}

}  // namespace

bool WhiteListNameMatches(std::u16string_view listed, std::u16string_view fileName) {
    std::size_t i = listed.size();
    std::size_t j = fileName.size();
    while (i > 0 && j > 0 && listed[i - 1] != u'\\' && fileName[j - 1] != u'\\') {
        if (listed[i - 1] != fileName[j - 1]) return false;
        --i;
        --j;
    }
    bool listedEnded = i == 0 || listed[i - 1] == u'\\';
    bool fileEnded = j == 0 || fileName[j - 1] == u'\\';
    return listedEnded && fileEnded;
}

NTSTATUS WhiteList::Parse(const std::uint8_t* input, std::size_t size,
                          std::shared_ptr<const WhiteList>& list) {
    if (size == 0) {
        list.reset();
        return STATUS_SUCCESS;
    }
    if (input == nullptr || size < kBlockHeaderSize) return STATUS_INVALID_PARAMETER;
    std::size_t total = le::ReadU16(input);
    std::size_t count = le::ReadU16(input + 2);
    if (le::ReadU16(input + 4) != kFirstEntryOffset || total > size) {
        return STATUS_INVALID_PARAMETER;
    }
    if (count > 0) {
        if (total < kFirstEntryOffset + 4) return STATUS_INVALID_PARAMETER;
        if (le::ReadU16(input + kFirstEntryOffset) < kEntryNameOffset ||
            le::ReadU16(input + kFirstEntryOffset + 2) != kEntryNameOffset) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // A block too small to hold an entry clears the list like an empty input.
    if (total <= 5) {
        list.reset();
        return STATUS_SUCCESS;
    }
    auto parsed = std::make_shared<WhiteList>();
    parsed->entries_ = ReadEntries(input, total, count);
    list = std::move(parsed);
    return STATUS_SUCCESS;
}

bool WhiteList::PermitsFirstWrite(std::u16string_view fileName, const std::uint8_t* data,
                                  std::size_t size) const {
    if (data == nullptr) return false;
    auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return WhiteListNameMatches(e.name, fileName);
    });
    if (entry == entries_.end()) return false;
    std::array<std::uint8_t, 16> digest{};
    return Md5(data, std::min(size, kWhiteListHashedBytes), digest) && digest == entry->digest;
}

void FileWhiteList::Replace(std::shared_ptr<const WhiteList> list) {
    std::lock_guard lock(mutex_);
    list_.swap(list);
    // The old list (now in `list`) goes with the last reader that still holds it.
}

std::shared_ptr<const WhiteList> FileWhiteList::Current() const {
    std::lock_guard lock(mutex_);
    return list_;
}

}  // namespace kavflt
