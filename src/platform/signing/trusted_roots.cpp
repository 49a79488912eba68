/*
 * Reads and extends the machine root store kept in the registry through the reg wrapper, and uses
 * OpenSSL only to parse, re-encode and fingerprint certificates. TrustedRoots walks the store
 * key's subkeys and keeps each REG_BINARY "Blob" that parses as DER. AddTrustedRoot accepts DER or
 * PEM and writes the certificate back as DER under a key named by its SHA-1 thumbprint, the same
 * layout TrustedRoots reads.
 */
#include "platform/signing/trusted_roots.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/registry.h"
#include "platform/text.h"

namespace plat::signing {
namespace {

constexpr std::u16string_view kRootStoreKey =
    u"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";
constexpr std::u16string_view kBlobValue = u"Blob";

// This deleter frees each parsed certificate on every return path.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Tries DER first, then PEM. d2i_X509 advances only the local copy `at`, so `bytes` stays intact
// for the PEM retry. Returns null when neither form parses.
X509Ptr ReadCertificate(std::span<const std::uint8_t> bytes) {
    const unsigned char* at = bytes.data();
    X509Ptr certificate(d2i_X509(nullptr, &at, static_cast<long>(bytes.size())));
    if (certificate) return certificate;
    // The memory BIO reads `bytes` in place and is freed before the function returns.
    BIO* pem = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (pem == nullptr) return nullptr;
    certificate.reset(PEM_read_bio_X509(pem, nullptr, nullptr, nullptr));
    BIO_free(pem);
    return certificate;
}

// Hashes the DER encoding with SHA-1 and writes two upper-case hex digits per byte, so 20 bytes
// give 40 characters. The result is empty when hashing fails, and AddTrustedRoot treats that as
// invalid data.
std::string Thumbprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &size) != 1) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xF];
    }
    return text;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> TrustedRoots() {
    std::vector<std::vector<std::uint8_t>> roots;
    reg::Key store;
    // A store that cannot be opened or listed yields an empty list, not an error.
    if (reg::Key::Open(reg::Hive::LocalMachine, kRootStoreKey, store) != ERROR_SUCCESS)
        return roots;
    std::vector<std::u16string> names;
    if (store.SubKeys(names) != ERROR_SUCCESS) return roots;
    for (const auto& name : names) {
        reg::Key entry;
        reg::Value blob;
        // Each subkey is reopened by its full path. A missing or unreadable Blob, or one that is
        // not binary, skips that key.
        if (reg::Key::Open(reg::Hive::LocalMachine, std::u16string(kRootStoreKey) + u"\\" + name,
                           entry) != ERROR_SUCCESS ||
            entry.QueryValue(kBlobValue, blob) != ERROR_SUCCESS || blob.type != reg::REG_BINARY)
            continue;
        const unsigned char* at = blob.data.data();
        // The parse is only a check: the temporary is freed at once, and the raw bytes are kept,
        // not a re-encoding.
        if (X509Ptr(d2i_X509(nullptr, &at, static_cast<long>(blob.data.size()))))
            roots.push_back(std::move(blob.data));
    }
    return roots;
}

WinError AddTrustedRoot(std::span<const std::uint8_t> certificate, std::string& thumbprint) {
    const X509Ptr parsed = ReadCertificate(certificate);
    if (!parsed) return ERROR_INVALID_DATA;
    // `thumbprint` is set before the DER step, so it may be filled even when the call returns
    // ERROR_INVALID_DATA.
    thumbprint = Thumbprint(parsed.get());
    unsigned char* der = nullptr;
    // i2d_X509 allocates `der`. Re-encoding means a PEM input is stored as DER, the form
    // TrustedRoots parses.
    const int size = i2d_X509(parsed.get(), &der);
    if (thumbprint.empty() || size <= 0) return ERROR_INVALID_DATA;
    reg::Key entry;
    // The key is named by the thumbprint, so the same certificate always maps to the same key
    // name.
    WinError error =
        reg::Key::Create(reg::Hive::LocalMachine,
                         std::u16string(kRootStoreKey) + u"\\" + text::ToUtf16(thumbprint), entry);
    // The value is written only if the key could be created, and `der` is released whether or not
    // the write succeeds.
    if (error == ERROR_SUCCESS)
        error = entry.SetValue(kBlobValue, reg::REG_BINARY, der, static_cast<DWORD>(size));
    OPENSSL_free(der);
    return error;
}

}  // namespace plat::signing
