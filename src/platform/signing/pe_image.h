// The parts of a PE image that its Authenticode signature concerns: where the checksum and the
// certificate-table entry sit (both left out of the image digest), and the certificate table
// itself. Works on the bytes alone and checks every offset against the image's size, since
// the image comes from whatever medium the user plugs in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace plat::signing {

// WIN_CERTIFICATE revision and type of an Authenticode signature.
inline constexpr std::uint16_t kWinCertRevision2 = 0x0200;
inline constexpr std::uint16_t kWinCertTypePkcsSignedData = 0x0002;

struct PeLayout {
    std::size_t checksumOffset = 0;       // the optional header's CheckSum (4 bytes)
    std::size_t securityEntryOffset = 0;  // the certificate-table data directory entry (8 bytes)
    std::size_t headersEnd = 0;           // end of the optional header
    std::uint32_t certTableOffset = 0;    // file offset of the certificate table; 0 when none
    std::uint32_t certTableSize = 0;
};

// One WIN_CERTIFICATE entry of the certificate table.
struct WinCertificate {
    std::uint16_t revision = 0;
    std::uint16_t type = 0;
    std::span<const std::uint8_t> data;  // bCertificate, inside the image's bytes
};

// Finds the layout of a PE32 or PE32+ image; false with `error` naming the fault when the bytes
// are not such an image or the certificate-table entry points outside it.
bool ParsePeLayout(std::span<const std::uint8_t> image, PeLayout& layout, std::string& error);

// The entries of the certificate table the layout names (none when the image has no table);
// false with `error` when an entry's length runs past the table or is shorter than its header.
bool ParseCertificateTable(std::span<const std::uint8_t> image, const PeLayout& layout,
                           std::vector<WinCertificate>& entries, std::string& error);

// The byte ranges the image digest covers, in order: everything but the checksum, the
// certificate-table entry and the certificate table.
struct ByteRange {
    std::size_t offset = 0;
    std::size_t size = 0;
};
std::vector<ByteRange> DigestRanges(std::span<const std::uint8_t> image, const PeLayout& layout);

}  // namespace plat::signing
