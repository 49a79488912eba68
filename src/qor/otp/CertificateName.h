// The certificate name that offline unlock codes are bound to: the common name of the
// administrator's X.509 certificate (PEM).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace offline_code {

struct CertificateName {
    std::string name;    // empty when none could be read
    std::string reason;  // why there is none, for a log line or an error message
};

// The text after "/CN=" in the certificate's one-line subject, up to the next '/' or the end.
CertificateName CommonNameOfPem(std::span<const std::uint8_t> pem);

}  // namespace offline_code
