/*
 * Builds a minimal PE32+ image byte by byte, computes its unsigned Authenticode digest, makes RSA
 * certificates with OpenSSL, and signs an image by handing PEM files to osslsigncode. A test
 * usually makes a root, optionally intermediates, then a signer, each `TestCertificate` issued by
 * the previous one, then writes `BuildTinyPe` to disk with `WriteBytes` and calls `SignImage`.
 * `UnsignedImageDigest` depends on the fixed header offsets shared with `BuildTinyPe`, so it fits
 * only images laid out the same way. Each certificate owns its key and X509 object through
 * `TestCertificateData`.
 */
#include "support/signed_images.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "support/command.h"

namespace {

// Little-endian, as PE fields are; the caller must keep `at + 1` inside `bytes`.
void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void Put64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// With these values the optional header starts at 88, its checksum at 152, and the security
// directory entry at 232: data directories begin 112 bytes into a PE32+ optional header, are 8
// bytes each, and the certificate table is entry 4.
constexpr std::size_t kPeOffset = 0x40;
constexpr std::size_t kOptionalHeader = kPeOffset + 4 + 20;
constexpr std::size_t kOptionalHeaderSize = 240;
constexpr std::size_t kChecksum = kOptionalHeader + 64;
constexpr std::size_t kSecurityEntry = kOptionalHeader + 112 + 4 * 8;

// The pointer refers to the BIO's own buffer, so the text is copied out before the caller frees
// the BIO.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// The image is 1024 zero bytes with fields written in. Headers fill the first 0x200 bytes and the
// single section's raw data fills the rest, so virtual and raw sizes are both 0x200.
std::vector<std::uint8_t> BuildTinyPe(const std::string& marker) {
    std::vector<std::uint8_t> image(0x400, 0);
    image[0] = 'M';
    image[1] = 'Z';
    // Offset 0x3C holds the file offset of the "PE" signature.
    Put32(image, 0x3C, kPeOffset);
    std::memcpy(&image[kPeOffset], "PE\0\0", 4);
    const std::size_t file = kPeOffset + 4;
    Put16(image, file, 0x8664);  // x64
    Put16(image, file + 2, 1);   // one section
    Put16(image, file + 16, kOptionalHeaderSize);
    Put16(image, file + 18, 0x0022);  // executable, large-address aware
    const std::size_t opt = kOptionalHeader;
    Put16(image, opt, 0x20B);             // PE32+
    Put32(image, opt + 4, 0x200);         // size of code
    Put32(image, opt + 16, 0x1000);       // entry point
    Put32(image, opt + 20, 0x1000);       // base of code
    Put64(image, opt + 24, 0x140000000);  // image base
    Put32(image, opt + 32, 0x1000);       // section alignment
    Put32(image, opt + 36, 0x200);        // file alignment
    Put16(image, opt + 40, 6);            // OS version
    Put16(image, opt + 48, 6);            // subsystem version
    Put32(image, opt + 56, 0x2000);       // size of image
    Put32(image, opt + 60, 0x200);        // size of headers
    Put16(image, opt + 68, 3);            // console subsystem
    Put16(image, opt + 70, 0x8160);
    Put64(image, opt + 72, 0x100000);
    Put64(image, opt + 80, 0x1000);
    Put64(image, opt + 88, 0x100000);
    Put64(image, opt + 96, 0x1000);
    Put32(image, opt + 108, 16);  // data directories
    // The section table directly follows the optional header, at 88 + 240 = 328.
    const std::size_t section = opt + kOptionalHeaderSize;
    std::memcpy(&image[section], ".text", 5);
    Put32(image, section + 8, 0x200);        // virtual size
    Put32(image, section + 12, 0x1000);      // virtual address
    Put32(image, section + 16, 0x200);       // raw size
    Put32(image, section + 20, 0x200);       // raw offset
    Put32(image, section + 36, 0x60000020);  // code, execute, read
    const std::uint8_t code[] = {0x31, 0xC0, 0xC3};
    std::memcpy(&image[0x200], code, sizeof code);
    // The marker is cut to 0x1F0 bytes so that it ends at 0x210 + 0x1F0 = 0x400, the image's end;
    // longer markers lose their tail.
    std::memcpy(&image[0x210], marker.data(), std::min<std::size_t>(marker.size(), 0x1F0));
    return image;
}

// Three ranges are hashed: [0, 152), [156, 232) and [240, size), which skips the 4 checksum bytes
// and the 8-byte certificate-table entry. For the 1024-byte tiny image that is 152 + 76 + 784 =
// 1012 bytes. The image must be at least 240 bytes long.
std::vector<std::uint8_t> UnsignedImageDigest(const std::vector<std::uint8_t>& image) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, image.data(), kChecksum);
    EVP_DigestUpdate(context, image.data() + kChecksum + 4, kSecurityEntry - kChecksum - 4);
    EVP_DigestUpdate(context, image.data() + kSecurityEntry + 8, image.size() - kSecurityEntry - 8);
    std::vector<std::uint8_t> digest(32);
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest.data(), &size);
    EVP_MD_CTX_free(context);
    return digest;
}

struct TestCertificateData {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

TestCertificate::TestCertificate(const Options& options, const TestCertificate* issuer)
    : data_(std::make_unique<TestCertificateData>()) {
    // Shared by every certificate of the process, so the first one gets serial 1001 and later ones
    // count up, keeping issuer and serial pairs distinct.
    static long serial = 1000;
    data_->key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    data_->certificate = cert;
    // Version field 2 means an X.509 v3 certificate, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    // Both bounds are offsets in seconds from the current time, so the defaults give a certificate
    // valid from an hour ago for 30 days.
    X509_gmtime_adj(X509_getm_notBefore(cert), options.validFromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert), options.validToSeconds);
    // The key must be set before the subject key identifier is added, because the "hash" value is
    // computed from this certificate's public key.
    X509_set_pubkey(cert, data_->key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Wardline Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.commonName.c_str()),
                               -1, -1, 0);
    // A self-signed certificate names itself as issuer and is signed with its own key below.
    // Otherwise the issuer's name and key are used, so `issuer` has to live only for the duration
    // of this constructor.
    X509* issuerCert = issuer ? issuer->data_->certificate : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuerCert, cert, nullptr, nullptr, 0);
    const auto add = [&](int nid, const char* value) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    };
    if (options.authority) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "critical,CA:FALSE");
        add(NID_key_usage, "critical,digitalSignature");
        add(NID_ext_key_usage, options.codeSigning ? "codeSigning" : "serverAuth");
    }
    add(NID_subject_key_identifier, "hash");
    X509_sign(cert, issuer ? issuer->data_->key : data_->key, EVP_sha256());
}

// `data_` always exists after construction, so both frees run. They release the objects this
// certificate created.
TestCertificate::~TestCertificate() {
    X509_free(data_->certificate);
    EVP_PKEY_free(data_->key);
}

std::vector<std::uint8_t> TestCertificate::Der() const {
    unsigned char* der = nullptr;
    // `i2d_X509` allocates the buffer when `der` is null, and that buffer is released with
    // `OPENSSL_free`.
    const int size = i2d_X509(data_->certificate, &der);
    std::vector<std::uint8_t> bytes(der, der + size);
    OPENSSL_free(der);
    return bytes;
}

std::string TestCertificate::Pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, data_->certificate);
    std::string text = BioText(bio);
    BIO_free(bio);
    return text;
}

std::string TestCertificate::KeyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, data_->key, nullptr, nullptr, 0, nullptr, nullptr);
    std::string text = BioText(bio);
    BIO_free(bio);
    return text;
}

// The signer's PEM comes first in certs.pem and the chain follows in the given order. Both files
// are rewritten on each call, so concurrent calls need different `scratch` folders.
void SignImage(const std::filesystem::path& in, const std::filesystem::path& out,
               const TestCertificate& signer, const std::vector<const TestCertificate*>& chain,
               const std::filesystem::path& scratch) {
    std::filesystem::create_directories(scratch);
    std::string certificates = signer.Pem();
    for (const TestCertificate* link : chain) certificates += link->Pem();
    const auto certsPath = scratch / "certs.pem";
    const auto keyPath = scratch / "key.pem";
    WriteText(certsPath, certificates);
    WriteText(keyPath, signer.KeyPem());
    // Any earlier output is removed so that the file at `out` afterwards can only come from this
    // run.
    std::filesystem::remove(out);
    const CommandResult result =
        RunCommand("/usr/bin/osslsigncode",
                   {"sign", "-certs", certsPath.string(), "-key", keyPath.string(), "-h", "sha256",
                    "-n", "Vaultane", "-in", in.string(), "-out", out.string()});
    // A fatal assertion in a helper returns only from this function; the calling test keeps
    // running unless it checks for fatal failures.
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
}

// A missing or unreadable file yields an empty vector.
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}
