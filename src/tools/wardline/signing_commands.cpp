/*
 * Registers `signature check`, `roots` and `trust`, each of which stores its run in `action` for
 * the caller to start later. Check verifies one file's Authenticode signature through the platform
 * signing layer, and its exit code follows the verdict. Roots decodes each stored DER root with
 * OpenSSL into a thumbprint, subject and expiry. Trust reads a certificate file whole and hands
 * its bytes to the platform to add. Options live in shared pointers, so the values CLI11 parsed
 * are still there when the stored action runs.
 */
#include "signing_commands.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "platform/paths.h"
#include "platform/signing/authenticode.h"
#include "platform/signing/trusted_roots.h"
#include "platform/text.h"

namespace wardline {

namespace {

namespace signing = plat::signing;
using plat::text::ToUtf16;
using plat::text::ToUtf8;

// A Windows path as given, or a host path ("/...") as the workstation sees it.
std::u16string WindowsPath(const std::string& path) {
    // Only a leading '/' selects the host-path conversion; "E:\x.exe" or a relative path is taken
    // unchanged as a Windows path.
    return path.starts_with('/') ? plat::paths::ToWindows(path) : ToUtf16(path);
}

int RunCheck(const std::string& path, bool json) {
    if (!ModelPresent()) return kExitFailure;
    const std::u16string windowsPath = WindowsPath(path);
    const signing::SignatureCheck check = signing::VerifyFile(windowsPath);
    const std::string verdict(signing::VerdictName(check.verdict));
    if (json) {
        // JSON is one compact line with the converted Windows path rather than the text given;
        // signer and reason print as they are, empty ones included.
        std::cout << nlohmann::json{{"path", ToUtf8(windowsPath)},
                                    {"trusted", check.trusted()},
                                    {"verdict", verdict},
                                    {"signer", check.signerName},
                                    {"reason", check.reason}}
                         .dump()
                  << '\n';
    } else {
        std::printf("%-40s %-24s %s\n", "path", "verdict", "signer");
        std::printf("%-40s %-24s %s\n", ToUtf8(windowsPath).c_str(), verdict.c_str(),
                    check.signerName.empty() ? "-" : check.signerName.c_str());
        // The reason line appears only for an untrusted file, so a trusted result is the header
        // plus one row.
        if (!check.trusted()) std::printf("reason: %s\n", check.reason.c_str());
    }
    // The exit status follows trusted() in both output forms, so a script can test the signature
    // by exit code alone.
    return check.trusted() ? kExitOk : kExitFailure;
}

struct RootDescription {
    // All three stay empty when the bytes do not parse as a certificate, and only the expiry stays
    // empty when its time cannot be converted.
    std::string thumbprint, subject, expires;
};

RootDescription Describe(const std::vector<std::uint8_t>& der) {
    RootDescription description;
    // d2i_X509 advances the pointer it is given past the bytes it reads, so it gets this copy and
    // not der.data().
    const unsigned char* at = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &at, static_cast<long>(der.size())), &X509_free);
    if (!certificate) return description;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A SHA-1 digest is 20 bytes, so the thumbprint is 40 uppercase hex digits, the width of the
    // table's first column; if the call fails, `size` stays 0 and the thumbprint stays empty.
    X509_digest(certificate.get(), EVP_sha1(), digest, &size);
    char hex[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", digest[i]);
        description.thumbprint += hex;
    }
    // With a null buffer OpenSSL allocates the text, which OPENSSL_free releases below; a null
    // result becomes an empty subject.
    char* subject = X509_NAME_oneline(X509_get_subject_name(certificate.get()), nullptr, 0);
    description.subject = subject ? subject : "";
    OPENSSL_free(subject);
    struct tm expiry {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &expiry) == 1) {
        char text[32];
        // The 19-character form fills exactly the "expires (UTC)" column width.
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &expiry);
        description.expires = text;
    }
    return description;
}

int RunRoots(bool json) {
    if (!ModelPresent()) return kExitFailure;
    std::vector<RootDescription> roots;
    // One row for each stored root, in the order TrustedRoots returns them, including rows with
    // empty fields for any that do not parse.
    for (const auto& der : signing::TrustedRoots()) roots.push_back(Describe(der));
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const RootDescription& root : roots)
            list.push_back({{"thumbprint", root.thumbprint},
                            {"subject", root.subject},
                            {"expires", root.expires}});
        std::cout << list.dump() << '\n';
        return kExitOk;
    }
    std::printf("%-40s  %-19s  %s\n", "thumbprint", "expires (UTC)", "subject");
    for (const RootDescription& root : roots)
        std::printf("%-40s  %-19s  %s\n", root.thumbprint.c_str(), root.expires.c_str(),
                    root.subject.c_str());
    // The hint prints only in the table form, under the header.
    if (roots.empty())
        std::printf("(none: add one with 'wardline signature trust CERTIFICATE-FILE')\n");
    return kExitOk;
}

int RunTrust(const std::string& file) {
    if (!ModelPresent()) return kExitFailure;
    std::ifstream in(file, std::ios::binary);
    if (!in) return ReportFailure("cannot read '" + file + "': give a PEM or DER certificate file");
    // The whole file is read as raw bytes; telling PEM from DER is left to AddTrustedRoot.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    std::string thumbprint;
    const plat::WinError error = signing::AddTrustedRoot(bytes, thumbprint);
    // ERROR_INVALID_DATA means the bytes held no certificate and gets its own message; any other
    // error is reported with its code.
    if (error == plat::ERROR_INVALID_DATA)
        return ReportFailure("'" + file + "' holds no certificate: give a PEM or DER X.509 file");
    if (error != plat::ERROR_SUCCESS) return ReportError("adding the trusted root", error);
    std::printf("trusted root %s added\n", thumbprint.c_str());
    return kExitOk;
}

}  // namespace

void AddSigningCommands(CLI::App& app, Action& action) {
    CLI::App* signature = app.add_subcommand(
        "signature", "Check code signatures as the service does; the trusted root certificates");
    // Exactly one of check, roots or trust must follow `signature`.
    signature->require_subcommand(1);

    CLI::App* check = signature->add_subcommand(
        "check",
        "Check an executable's Authenticode signature against the workstation's trusted roots; "
        "exit 0 only when it holds");
    auto path = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    check->add_option("PATH", *path, "Windows path (E:\\Vaultane.exe) or host path of the file")
        ->required();
    check->add_flag("--json", *json, "One JSON object: path, trusted, verdict, signer, reason");
    // [=] copies the shared pointers into the stored action, which keeps the parsed path and flag
    // alive until it runs.
    check->callback([&action, path, json] { action = [=] { return RunCheck(*path, *json); }; });

    CLI::App* roots =
        signature->add_subcommand("roots", "List the workstation's trusted root certificates");
    auto rootsJson = std::make_shared<bool>(false);
    roots->add_flag("--json", *rootsJson, "A JSON array of thumbprint, subject, expires");
    roots->callback([&action, rootsJson] { action = [=] { return RunRoots(*rootsJson); }; });

    CLI::App* trust = signature->add_subcommand(
        "trust", "Add a root certificate (PEM or DER file) that signatures may chain to");
    auto file = std::make_shared<std::string>();
    trust->add_option("CERTIFICATE-FILE", *file, "The root certificate")->required();
    trust->callback([&action, file] { action = [=] { return RunTrust(*file); }; });
}

}  // namespace wardline
