/*
 * Makes a throwaway self-signed EC certificate with the openssl tool and reports the tool's
 * failure to the running test.
 */
#include "support/certificates.h"

#include <gtest/gtest.h>

#include "support/command.h"

bool MakeCertificate(const std::filesystem::path& path, const std::string& subject) {
    std::filesystem::create_directories(path.parent_path());
    const std::filesystem::path key = path.string() + ".key";
    const CommandResult made = RunCommand(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key.string(), "-out", path.string(), "-days", "30", "-subj", subject});
    // The private key is not kept: it is removed whether or not the tool succeeded, so only the
    // certificate remains at `path`.
    std::filesystem::remove(key);
    if (made.exitCode != 0) ADD_FAILURE() << "openssl req: " << made.err;
    return made.exitCode == 0;
}
