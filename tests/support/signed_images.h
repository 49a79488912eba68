// Signed executables for tests: a tiny PE32+ image written byte by byte, certificates made
// with OpenSSL (roots, intermediates and signers with chosen names and validity), and
// Debian's osslsigncode to sign the image with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// A small but well-formed PE32+ console image: headers, one .text section holding `xor eax,
// eax; ret` and `marker`; 1024 bytes, a multiple of 8 so signing adds no padding.
std::vector<std::uint8_t> BuildTinyPe(const std::string& marker = "tiny test image");

// The Authenticode digest (SHA-256) of an unsigned image as a signer computes it: the bytes
// without the checksum and the certificate-table entry.
std::vector<std::uint8_t> UnsignedImageDigest(const std::vector<std::uint8_t>& image);

struct TestCertificateData;

// A certificate with its private key.
class TestCertificate {
public:
    struct Options {
        std::string commonName;
        bool authority = false;            // a CA that may sign others
        bool codeSigning = true;           // extended key usage codeSigning (else serverAuth)
        long validFromSeconds = -3600;     // relative to now
        long validToSeconds = 30 * 86400;  // relative to now
    };
    // Self-signed when `issuer` is null.
    TestCertificate(const Options& options, const TestCertificate* issuer);
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    std::vector<std::uint8_t> Der() const;
    std::string Pem() const;
    std::string KeyPem() const;

private:
    std::unique_ptr<TestCertificateData> data_;
};

// Signs `in` into `out` with osslsigncode: `signer`'s key, and `signer` followed by `chain` as
// the certificates carried in the signature. Fails the current test when osslsigncode fails.
void SignImage(const std::filesystem::path& in, const std::filesystem::path& out,
               const TestCertificate& signer, const std::vector<const TestCertificate*>& chain,
               const std::filesystem::path& scratch);

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
