/*
 * Checks the Authenticode signature of a PE image. VerifyFile reads the file whole and passes it,
 * with TrustedRoots, to VerifyImage. VerifyImage requires exactly one PKCS#7 entry in the
 * certificate table and pulls the signed SpcIndirectDataContent and its image digest out of it. It
 * then verifies the signer's signature over that content, recomputes the image digest and compares
 * it, and finally builds the signer's chain to a root. Each failing step returns its own Verdict
 * with a reason, plus the signer's display name once it is known. OpenSSL objects are held in
 * unique_ptr aliases, so they are freed on every return path.
 */
#include "platform/signing/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "platform/error_text.h"
#include "platform/fs.h"
#include "platform/signing/pe_image.h"
#include "platform/signing/trusted_roots.h"
#include "platform/text.h"

namespace plat::signing {
namespace {

// An executable larger than this is not read whole to be checked.
constexpr std::size_t kLargestImage = 256u << 20;

// SpcIndirectDataContent, the content type of an Authenticode signature.
constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";

// The free function is a template argument, so each alias needs no stored deleter and frees with
// the matching OpenSSL call.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// PKCS7_get0_signers hands back certificates that the signature owns, so only the stack itself is
// freed here, not its entries.
struct SignerStackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// The signer defaults to empty for failures that happen before a signer is found.
SignatureCheck Fail(Verdict verdict, std::string reason, std::string signer = {}) {
    return {verdict, std::move(reason), std::move(signer)};
}

// The last OpenSSL error as text, emptying the error queue.
std::string OpenSslError() {
    // The most recent error is reported, and clearing the queue keeps it from showing up again in
    // a later reason.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Takes the first entry with this nid. ASN1_STRING_to_UTF8 allocates, so the text is copied before
// the buffer is freed; a missing entry or a failed conversion gives an empty string.
std::string NameEntry(X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) return {};
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

std::string SimpleDisplayName(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    // The first non-empty field wins: a subject with no common name or unit but with an
    // organization shows the organization.
    for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                          NID_pkcs9_emailAddress}) {
        std::string text = NameEntry(subject, nid);
        if (!text.empty()) return text;
    }
    return {};
}

// The signed content of an Authenticode signature: the bytes of SpcIndirectDataContent
// without its outer SEQUENCE header (the signer's message digest covers just these) and the
// image digest it carries.
struct IndirectData {
    std::span<const std::uint8_t> signedBytes;
    const EVP_MD* digest = nullptr;
    std::vector<std::uint8_t> imageDigest;
};

bool ReadIndirectData(PKCS7* signature, IndirectData& out, std::string& reason) {
    PKCS7* contents = signature->d.sign->contents;
    const ObjectPtr expected(OBJ_txt2obj(kSpcIndirectDataOid, 1));
    // The content must have the SpcIndirectDataContent type and be a SEQUENCE; anything else
    // counts as carrying no image digest.
    if (contents == nullptr || contents->type == nullptr ||
        OBJ_cmp(contents->type, expected.get()) != 0 || contents->d.other == nullptr ||
        contents->d.other->type != V_ASN1_SEQUENCE) {
        reason = "the signature does not carry an image digest";
        return false;
    }
    const ASN1_STRING* sequence = contents->d.other->value.sequence;
    const unsigned char* at = sequence->data;
    long length = 0;
    int tag = 0, tagClass = 0;
    // ASN1_get_object sets bit 0x80 in its result when the header does not parse.
    if (ASN1_get_object(&at, &length, &tag, &tagClass, sequence->length) & 0x80) {
        reason = "the signed content does not parse";
        return false;
    }
    // value.sequence holds the whole DER encoding. For example, a 300-byte body with the 4-byte
    // header 30 82 01 2C has length 304, so headerSize is 4 and signedBytes covers the 300 body
    // bytes.
    const auto headerSize = static_cast<std::size_t>(at - sequence->data);
    out.signedBytes = {sequence->data + headerSize,
                       static_cast<std::size_t>(sequence->length) - headerSize};
    // The first element describes the image (SpcPeImageData); the second is the DigestInfo.
    const unsigned char* element = at;
    long elementLength = 0;
    // The bounds check keeps the skip past the first element inside the sequence's body.
    if (ASN1_get_object(&element, &elementLength, &tag, &tagClass, length) & 0x80 ||
        element + elementLength > at + length) {
        reason = "the signed content does not parse";
        return false;
    }
    element += elementLength;
    const unsigned char* digestInfo = element;
    // A DigestInfo is an AlgorithmIdentifier followed by an OCTET STRING, the same shape as
    // X509_SIG. It is read from the rest of the body after the first element.
    const SigPtr info(d2i_X509_SIG(nullptr, &digestInfo, (at + length) - element));
    if (!info) {
        reason = "the signed content holds no digest";
        return false;
    }
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_get0(info.get(), &algorithm, &value);
    const ASN1_OBJECT* algorithmObject = nullptr;
    X509_ALGOR_get0(&algorithmObject, nullptr, nullptr, algorithm);
    // The algorithm comes from the signed content itself; a SHA-256 OID, for example, selects the
    // digest that ImageDigest will use.
    out.digest = EVP_get_digestbyobj(algorithmObject);
    if (out.digest == nullptr) {
        reason = "the image digest's algorithm is unknown";
        return false;
    }
    out.imageDigest.assign(value->data, value->data + value->length);
    return true;
}

bool ImageDigest(std::span<const std::uint8_t> image, const PeLayout& layout, const EVP_MD* md,
                 std::vector<std::uint8_t>& digest) {
    const MdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return false;
    // Only the ranges that DigestRanges returns are hashed, in the order it returns them.
    for (const ByteRange& range : DigestRanges(image, layout)) {
        if (EVP_DigestUpdate(context.get(), image.data() + range.offset, range.size) != 1)
            return false;
    }
    unsigned int size = 0;
    // The buffer is sized for the largest digest and then cut to the real size, for example 32
    // bytes for SHA-256.
    digest.resize(EVP_MAX_MD_SIZE);
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) return false;
    digest.resize(size);
    return true;
}

// The signer's chain to one of `roots`, at the current time; intermediates may come from the
// signature. A signer that names its uses must be meant for code signing.
bool VerifyChain(PKCS7* signature, X509* signer,
                 const std::vector<std::vector<std::uint8_t>>& roots, std::string& reason) {
    const StorePtr store(X509_STORE_new());
    if (!store) {
        reason = OpenSslError();
        return false;
    }
    // A root that fails to parse is skipped. The store keeps its own reference to each added
    // certificate, so freeing root at the end of each pass is fine.
    for (const auto& der : roots) {
        const unsigned char* at = der.data();
        const X509Ptr root(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
        if (root) X509_STORE_add_cert(store.get(), root.get());
    }
    // The queue is emptied first, so OpenSslError reports only errors from building the context.
    ERR_clear_error();
    const StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context ||
        X509_STORE_CTX_init(context.get(), store.get(), signer, signature->d.sign->cert) != 1) {
        reason = OpenSslError();
        return false;
    }
    if (X509_verify_cert(context.get()) != 1) {
        reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
        ERR_clear_error();
        return false;
    }
    // Extended key usage is checked only when the signer's certificate has that extension; a
    // signer without it passes.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) &&
        !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) {
        reason = "the signer's certificate is not meant for code signing";
        return false;
    }
    return true;
}

}  // namespace

SignatureCheck VerifyImage(std::span<const std::uint8_t> image,
                           const std::vector<std::vector<std::uint8_t>>& roots) {
    PeLayout layout;
    std::string reason;
    if (!ParsePeLayout(image, layout, reason)) return Fail(Verdict::kNotAnImage, reason);
    if (layout.certTableSize == 0)
        return Fail(Verdict::kUnsigned, "the image carries no signature");
    std::vector<WinCertificate> entries;
    if (!ParseCertificateTable(image, layout, entries, reason))
        return Fail(Verdict::kNotAnImage, reason);
    // A table with zero entries or with two or more is rejected alike.
    if (entries.size() != 1)
        return Fail(
            Verdict::kBadCertificateTable,
            "the image carries " + std::to_string(entries.size()) + " certificates, not one");
    const WinCertificate& entry = entries.front();
    if (entry.revision != kWinCertRevision2 || entry.type != kWinCertTypePkcsSignedData)
        return Fail(Verdict::kBadCertificateTable, "the certificate is not a PKCS#7 signature");

    const unsigned char* at = entry.data.data();
    const Pkcs7Ptr signature(d2i_PKCS7(nullptr, &at, static_cast<long>(entry.data.size())));
    if (!signature || !PKCS7_type_is_signed(signature.get()))
        return Fail(Verdict::kBadCertificateTable,
                    "the signature does not parse: " + OpenSslError());
    IndirectData indirect;
    if (!ReadIndirectData(signature.get(), indirect, reason))
        return Fail(Verdict::kBadCertificateTable, reason);

    const std::unique_ptr<STACK_OF(X509), SignerStackFree> signers(
        PKCS7_get0_signers(signature.get(), nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) != 1)
        return Fail(Verdict::kBadCertificateTable, "the signature does not name one signer");
    X509* signer = sk_X509_value(signers.get(), 0);
    std::string signerName = SimpleDisplayName(signer);

    // The signer's signature over the signed content; the chain is checked below with the
    // code-signing rules rather than the e-mail ones PKCS7_verify would apply.
    // The content reaches PKCS7_verify through a null filter: handed a memory BIO itself,
    // OpenSSL 3.0 copies it into one of its own that it leaks when the signature is malformed.
    BioPtr memory(BIO_new_mem_buf(indirect.signedBytes.data(),
                                  static_cast<int>(indirect.signedBytes.size())));
    const BioPtr content(memory ? BIO_new(BIO_f_null()) : nullptr);
    // Ownership of memory moves into the chain, and BIO_free_all on content frees both BIOs. If
    // the null filter could not be made, memory still frees its own BIO.
    if (content) BIO_push(content.get(), memory.release());
    if (!content || PKCS7_verify(signature.get(), nullptr, nullptr, content.get(), nullptr,
                                 PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
        return Fail(Verdict::kBadSignature, "the signature does not verify: " + OpenSslError(),
                    signerName);

    std::vector<std::uint8_t> digest;
    if (!ImageDigest(image, layout, indirect.digest, digest))
        return Fail(Verdict::kDigestMismatch,
                    "the image digest cannot be computed: " + OpenSslError(), signerName);
    // The image is hashed only after the signature over the content verified, so the stored digest
    // being compared is known to be signed.
    if (digest != indirect.imageDigest)
        return Fail(Verdict::kDigestMismatch, "the image's content differs from what was signed",
                    signerName);

    // The chain is checked last, so an untrusted chain is reported only for an image whose
    // signature and digest are both sound.
    if (!VerifyChain(signature.get(), signer, roots, reason))
        return Fail(Verdict::kUntrustedChain, "the signer's chain is not trusted: " + reason,
                    signerName);
    return {Verdict::kTrusted, {}, std::move(signerName)};
}

SignatureCheck VerifyFile(std::u16string_view path) {
    WinError error = ERROR_SUCCESS;
    std::FILE* file = fs::OpenStdio(path, "rb", &error);
    if (file == nullptr) {
        const auto message = SystemMessage(error);
        return Fail(Verdict::kUnreadable, "the file cannot be opened: error " +
                                              std::to_string(error) +
                                              (message ? ": " + text::ToUtf8(*message) : ""));
    }
    std::vector<std::uint8_t> image;
    std::uint8_t buffer[65536];
    bool tooLarge = false;
    std::size_t got = 0;
    // Reads in 64 KiB chunks and stops when a chunk would push the total past kLargestImage: a
    // file of exactly 256 MiB is accepted, one byte more is too large.
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        if (image.size() + got > kLargestImage) {
            tooLarge = true;
            break;
        }
        image.insert(image.end(), buffer, buffer + got);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    // A read error is reported before the size limit, even when both happened.
    if (failed) return Fail(Verdict::kUnreadable, "the file cannot be read");
    if (tooLarge) return Fail(Verdict::kUnreadable, "the file is larger than an executable may be");
    return VerifyImage(image, TrustedRoots());
}

std::string_view VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::kTrusted:
            return "trusted";
        case Verdict::kUnreadable:
            return "unreadable";
        case Verdict::kNotAnImage:
            return "not an executable image";
        case Verdict::kUnsigned:
            return "unsigned";
        case Verdict::kBadCertificateTable:
            return "bad certificate table";
        case Verdict::kBadSignature:
            return "bad signature";
        case Verdict::kDigestMismatch:
            return "digest mismatch";
        case Verdict::kUntrustedChain:
            return "untrusted chain";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

}  // namespace plat::signing
