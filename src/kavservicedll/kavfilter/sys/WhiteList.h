// The file white list: files, by name and by the MD5 digest of their first 64 KiB, that an
// untrusted process may still write on a volume that uses the list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {

// True when the last path component of `listed` equals that of `fileName`, compared
// character by character from the ends (case-sensitive).
bool WhiteListNameMatches(std::u16string_view listed, std::u16string_view fileName);

class WhiteList {
public:
    struct Entry {
        std::array<std::uint8_t, 16> digest{};
        std::u16string name;
    };

    // Validates a control request's block. On success `list` is the new list, or null when
    // the block clears the list; on STATUS_INVALID_PARAMETER `list` is untouched.
    static NTSTATUS Parse(const std::uint8_t* input, std::size_t size,
                          std::shared_ptr<const WhiteList>& list);

    // Whether the first write of a file may go ahead: the first entry that names the file
    // must carry the digest of the first min(size, 64 KiB) bytes being written.
    bool PermitsFirstWrite(std::u16string_view fileName, const std::uint8_t* data,
                           std::size_t size) const;

private:
    std::vector<Entry> entries_;
};

// The list in force. Replacing it never frees a list a file request is still reading: each
// reader holds its own reference.
class FileWhiteList {
public:
    void Replace(std::shared_ptr<const WhiteList> list);
    std::shared_ptr<const WhiteList> Current() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const WhiteList> list_;
};

}  // namespace kavflt
