// The workstation's trusted root certificates, kept as Windows keeps its machine root store:
// one registry key per certificate, named by its SHA-1 thumbprint in upper-case hexadecimal,
// under HKLM\SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates; here the key's binary
// value "Blob" holds the certificate's DER encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace plat::signing {

// The DER encodings of every root that reads as a certificate; keys that do not are skipped.
std::vector<std::vector<std::uint8_t>> TrustedRoots();

// Adds a certificate given in PEM or DER; its thumbprint in `thumbprint`. ERROR_INVALID_DATA
// when the bytes are not a certificate.
WinError AddTrustedRoot(std::span<const std::uint8_t> certificate, std::string& thumbprint);

}  // namespace plat::signing
