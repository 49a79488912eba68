// Certificates made at test time with Debian's openssl tool, as an administrator makes the one
// offline unlock codes are bound to.
#pragma once

#include <filesystem>
#include <string>

// Writes a self-signed PEM certificate with `subject` ("/O=Kestrova/CN=Admin") to `path`;
// false when the tool failed (the test then reports its output).
bool MakeCertificate(const std::filesystem::path& path, const std::string& subject);
