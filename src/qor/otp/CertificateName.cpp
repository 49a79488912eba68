/*
 * Reads a PEM certificate from memory with OpenSSL and returns its subject's common name, or an
 * empty name with a reason. Each OpenSSL object is owned by a unique_ptr with its free function,
 * so every early return releases what was made.
 */
#include "qor/otp/CertificateName.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace offline_code {

namespace {

// X509_NAME_oneline's text has to be released through OPENSSL_free.
struct OpenSslText {
    void operator()(char* text) const { OPENSSL_free(text); }
};

}  // namespace

CertificateName CommonNameOfPem(std::span<const std::uint8_t> pem) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> input(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!input) return {{}, "no memory to read the certificate"};
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!certificate) return {{}, "the file holds no PEM certificate"};
    const std::unique_ptr<char, OpenSslText> subject(
        X509_NAME_oneline(X509_get_subject_name(certificate.get()), nullptr, 0));
    if (!subject) return {{}, "the certificate's subject cannot be read"};
    const std::string_view text = subject.get();
    const std::size_t at = text.find("/CN=");
    if (at == std::string_view::npos) return {{}, "the certificate's subject has no common name"};
    // The one-line form is "/C=DE/CN=host1/O=X": at is 5, so the name runs from 9 to the next '/',
    // "host1"; a trailing CN has no '/', and substr clamps the count to the end.
    std::string name(text.substr(at + 4, text.find('/', at + 4) - (at + 4)));
    if (name.empty()) return {{}, "the certificate's common name is empty"};
    return {std::move(name), {}};
}

}  // namespace offline_code
