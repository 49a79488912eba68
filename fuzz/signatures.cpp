// An executable's code signature, as the trusted-device check reads it from whatever file sits
// on a stick under the companion application's name: the PE headers, the certificate table
// and the PKCS#7 signature. With no trusted root nothing may come out trusted, and the image
// digest must cover exactly the bytes outside the checksum, the table entry and the table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/signing/authenticode.h"
#include "platform/signing/pe_image.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "signatures fuzz target: %s\n", what);
    std::abort();
}

void CheckDigestRanges(std::span<const std::uint8_t> image) {
    plat::signing::PeLayout layout;
    std::string error;
    if (!plat::signing::ParsePeLayout(image, layout, error)) return;
    std::size_t covered = 0, end = 0;
    for (const auto& range : plat::signing::DigestRanges(image, layout)) {
        if (range.offset < end || range.offset + range.size > image.size())
            Fail("a digest range overlaps another or runs past the image");
        end = range.offset + range.size;
        covered += range.size;
    }
    if (covered != image.size() - 4 - 8 - layout.certTableSize)
        Fail("the digest does not cover exactly the bytes outside the signature's parts");
    std::vector<plat::signing::WinCertificate> entries;
    if (!plat::signing::ParseCertificateTable(image, layout, entries, error)) return;
    for (const auto& entry : entries) {
        if (entry.data.data() < image.data() ||
            entry.data.data() + entry.data.size() > image.data() + image.size())
            Fail("a certificate entry lies outside the image");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    CheckDigestRanges(image);
    if (plat::signing::VerifyImage(image, {}).trusted())
        Fail("an image is trusted without any trusted root");
    return 0;
}
