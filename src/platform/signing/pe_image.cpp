/*
 * Reads the PE headers straight from the image bytes to find the three parts an Authenticode image
 * digest leaves out: the optional header's checksum, the certificate-table data directory entry,
 * and the table that entry points to. ParsePeLayout must run first, and its PeLayout feeds both
 * ParseCertificateTable, which splits the table into WIN_CERTIFICATE entries, and DigestRanges,
 * which lists the bytes to hash. Offsets read from the file are checked by subtracting from the
 * image size rather than adding to the offset, so a huge value cannot wrap. Entry data are spans
 * into the image, so the image must outlive them.
 */
#include "platform/signing/pe_image.h"

#include <algorithm>

namespace plat::signing {
namespace {

constexpr std::size_t kDosHeaderSize = 64;
// e_lfanew is a 32-bit file offset of the "PE\0\0" signature, and the 20-byte file header follows
// that signature.
constexpr std::size_t kNewHeaderOffsetField = 0x3C;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSizeOfOptionalHeaderField = 16;  // in the file header
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::size_t kChecksumField = 64;  // in the optional header, both formats
constexpr std::size_t kSecurityDirectoryIndex = 4;
constexpr std::size_t kDataDirectorySize = 8;
// The WIN_CERTIFICATE header is dwLength (4 bytes), wRevision (2) and wCertificateType (2), and
// bCertificate follows it.
constexpr std::size_t kWinCertificateHeaderSize = 8;

// These are little-endian reads, and the caller must already have checked that `at` plus the width
// lies inside `bytes`.
std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

bool ParsePeLayout(std::span<const std::uint8_t> image, PeLayout& layout, std::string& error) {
    // Reset first so a failed parse leaves no stale offsets, and so an image without a table
    // reports a certTableSize of 0.
    layout = {};
    if (image.size() < kDosHeaderSize || image[0] != 'M' || image[1] != 'Z') {
        error = "no DOS header";
        return false;
    }
    // e_lfanew may point anywhere, even past the file; the next check bounds it before any byte at
    // that offset is read.
    const std::size_t peOffset = Read32(image, kNewHeaderOffsetField);
    const std::size_t fileHeader = peOffset + 4;
    const std::size_t optionalHeader = fileHeader + kFileHeaderSize;
    // The image needs 26 bytes from peOffset: the 4-byte signature, the 20-byte file header and
    // the 2-byte magic. Testing peOffset against the size first keeps the subtraction from
    // wrapping.
    if (peOffset > image.size() || image.size() - peOffset < 4 + kFileHeaderSize + 2) {
        error = "the PE header lies past the end of the file";
        return false;
    }
    if (image[peOffset] != 'P' || image[peOffset + 1] != 'E' || image[peOffset + 2] != 0 ||
        image[peOffset + 3] != 0) {
        error = "no PE signature";
        return false;
    }
    // After the check above, optionalHeader is at most size - 2, so the subtraction below cannot
    // wrap.
    const std::size_t optionalSize = Read16(image, fileHeader + kSizeOfOptionalHeaderField);
    if (image.size() - optionalHeader < optionalSize) {
        error = "the optional header runs past the end of the file";
        return false;
    }
    const std::uint16_t magic = Read16(image, optionalHeader);
    // countField is the offset of NumberOfRvaAndSizes inside the optional header; in PE32+ it lies
    // 16 bytes later.
    std::size_t countField = 0;
    if (magic == kMagicPe32) {
        countField = 92;
    } else if (magic == kMagicPe32Plus) {
        countField = 108;
    } else {
        error = "unknown optional header magic";
        return false;
    }
    // The data directories follow the count. Entry 4, the certificate table, starts at 96 + 32 =
    // 128 in PE32 and at 112 + 32 = 144 in PE32+, so the header must hold at least 136 or 152
    // bytes.
    const std::size_t directories = countField + 4;
    const std::size_t entryInHeader = directories + kSecurityDirectoryIndex * kDataDirectorySize;
    // The size test must come first, because it also proves the count field lies inside the file
    // before Read32 reads it. A count of 4 or fewer means entry 4 is not in use, even when its
    // bytes are present.
    if (optionalSize < entryInHeader + kDataDirectorySize ||
        Read32(image, optionalHeader + countField) <= kSecurityDirectoryIndex) {
        error = "the optional header has no certificate-table entry";
        return false;
    }
    layout.checksumOffset = optionalHeader + kChecksumField;
    layout.securityEntryOffset = optionalHeader + entryInHeader;
    layout.headersEnd = optionalHeader + optionalSize;
    // This entry holds a file offset, not an RVA, so it is compared with file positions directly.
    const std::uint32_t tableOffset = Read32(image, layout.securityEntryOffset);
    const std::uint32_t tableSize = Read32(image, layout.securityEntryOffset + 4);
    // When both are zero the image is unsigned: the call succeeds with certTableSize left at 0,
    // and the other functions read that as no table.
    if (tableOffset == 0 && tableSize == 0) return true;
    // The table must start after the headers, lie wholly inside the file and hold at least one
    // entry header. For example, offset 0x2000 with size 0x1000 needs an image of at least 0x3000
    // bytes.
    if (tableOffset < layout.headersEnd || tableOffset > image.size() ||
        image.size() - tableOffset < tableSize || tableSize < kWinCertificateHeaderSize) {
        error = "the certificate table lies outside the file";
        return false;
    }
    layout.certTableOffset = tableOffset;
    layout.certTableSize = tableSize;
    return true;
}

bool ParseCertificateTable(std::span<const std::uint8_t> image, const PeLayout& layout,
                           std::vector<WinCertificate>& entries, std::string& error) {
    // On failure the list holds the entries parsed before the bad one, and entries from an earlier
    // call are never mixed in.
    entries.clear();
    if (layout.certTableSize == 0) return true;
    // Precondition: `layout` must come from ParsePeLayout on this same image, which is what keeps
    // this subspan in bounds.
    const auto table = image.subspan(layout.certTableOffset, layout.certTableSize);
    std::size_t at = 0;
    while (at < table.size()) {
        if (table.size() - at < kWinCertificateHeaderSize) {
            error = "a certificate entry is cut short";
            return false;
        }
        const std::uint32_t length = Read32(table, at);
        // dwLength counts the 8-byte header too. Requiring at least 8 keeps the data size from
        // going negative and makes sure each pass moves `at` forward.
        if (length < kWinCertificateHeaderSize || length > table.size() - at) {
            error = "a certificate entry's length runs outside the table";
            return false;
        }
        WinCertificate entry;
        entry.revision = Read16(table, at + 4);
        entry.type = Read16(table, at + 6);
        entry.data =
            table.subspan(at + kWinCertificateHeaderSize, length - kWinCertificateHeaderSize);
        entries.push_back(entry);
        // Entries start on 8-byte boundaries; the padding after the last one may be missing.
        const std::size_t padded = (static_cast<std::size_t>(length) + 7) & ~std::size_t{7};
        // Rounding up to a multiple of 8 turns a length of 13 into 16. If only 13 bytes remain,
        // min moves `at` to the table's end rather than past it, which ends the loop.
        at += std::min(padded, table.size() - at);
    }
    return true;
}

std::vector<ByteRange> DigestRanges(std::span<const std::uint8_t> image, const PeLayout& layout) {
    std::vector<ByteRange> ranges;
    const auto add = [&](std::size_t from, std::size_t to) {
        if (to > from) ranges.push_back({from, to - from});
    };
    // With no table, both bounds are the image end, so the range between them is never emitted and
    // the last add is empty and dropped.
    const std::size_t tableStart = layout.certTableSize ? layout.certTableOffset : image.size();
    const std::size_t tableEnd =
        layout.certTableSize ? tableStart + layout.certTableSize : image.size();
    // Example for a PE32 header with optionalHeader at 0x98: the checksum sits at 0xD8 and the
    // entry at 0x118, giving [0, 0xD8), [0xDC, 0x118), [0x120, table start) and whatever follows
    // the table. The layout's offsets increase in this order, as ParsePeLayout guarantees.
    add(0, layout.checksumOffset);
    add(layout.checksumOffset + 4, layout.securityEntryOffset);
    add(layout.securityEntryOffset + kDataDirectorySize, tableStart);
    add(tableEnd, image.size());
    return ranges;
}

}  // namespace plat::signing
