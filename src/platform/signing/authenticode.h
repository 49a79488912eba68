// Authenticode verification of an executable: the one PKCS#7 signature of its certificate
// table, the image digest that signature carries, and the signer's chain up to a trusted root.
// Stands in for WinVerifyTrust with the generic verify action (no UI, no revocation check),
// followed by reading the signer's certificate from the image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat::signing {

enum class Verdict {
    kTrusted,              // signature, digest and chain hold
    kUnreadable,           // the file cannot be opened or read
    kNotAnImage,           // not a PE image, or cut short
    kUnsigned,             // no certificate table
    kBadCertificateTable,  // not exactly one PKCS#7 entry, or an entry that does not parse
    kBadSignature,         // the signer's signature over the signed content fails
    kDigestMismatch,       // the image's bytes are not those that were signed
    kUntrustedChain,       // the signer's chain does not end at a trusted root, or is out of date
};

struct SignatureCheck {
    Verdict verdict = Verdict::kUnreadable;
    // What failed, for the caller's log line; empty when trusted.
    std::string reason;
    // The simple display name of the signer's certificate (its common name, else the first of
    // organisational unit, organisation and e-mail address), set as soon as the signer is known.
    std::string signerName;

    bool trusted() const { return verdict == Verdict::kTrusted; }
};

// Verifies the image in `image` against the DER-encoded root certificates in `roots`.
SignatureCheck VerifyImage(std::span<const std::uint8_t> image,
                           const std::vector<std::vector<std::uint8_t>>& roots);

// Verifies the executable at the Windows path `path` against the workstation's trusted roots.
SignatureCheck VerifyFile(std::u16string_view path);

// A short name of the verdict for log lines ("digest mismatch").
std::string_view VerdictName(Verdict verdict);

}  // namespace plat::signing
