// `wardline signature trust|roots|check` run as a program: a root added from a PEM file is
// listed and makes an image signed under it check as trusted; an altered image, an unknown
// chain and a file that is no certificate are refused with their cause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/command.h"
#include "support/signed_images.h"
#include "support/temp_machine.h"

using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

TEST(SignatureVerbsTest, ARootAddedMakesItsSignaturesTrustedAndFaultsAreNamed) {
    TempMachine machine;
    const TestCertificate root({.commonName = "Kestrova Root CA", .authority = true}, nullptr);
    const TestCertificate signer({.commonName = "Kestrova SRL"}, &root);
    const fs::path rootFile = machine.root() / "root.pem";
    std::ofstream(rootFile) << root.Pem();
    const fs::path unsignedExe = machine.root() / "unsigned.exe";
    WriteBytes(unsignedExe, BuildTinyPe("Vaultane"));
    SignImage(unsignedExe, machine.driveC() / "Vaultane.exe", signer, {}, machine.root() / "pki");
    std::vector<std::uint8_t> altered = ReadBytes(machine.driveC() / "Vaultane.exe");
    altered[0x212] ^= 1;
    WriteBytes(machine.driveC() / "Altered.exe", altered);

    // Before the root is trusted the chain is refused.
    CommandResult result = Wardline({"signature", "check", "C:\\Vaultane.exe"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.out, HasSubstr("untrusted chain"));
    EXPECT_THAT(result.out, HasSubstr("reason: the signer's chain is not trusted"));

    result = Wardline({"signature", "trust", rootFile.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("trusted root "));
    result = Wardline({"signature", "roots", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto roots = nlohmann::json::parse(result.out);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_THAT(roots[0]["subject"].get<std::string>(), HasSubstr("CN=Kestrova Root CA"));
    EXPECT_EQ(roots[0]["thumbprint"].get<std::string>().size(), 40u);

    struct Case {
        const char* path;
        int exitCode;
        const char* verdict;
        const char* signer;
    };
    const Case cases[] = {
        {"C:\\Vaultane.exe", 0, "trusted", "Kestrova SRL"},
        {"C:\\Altered.exe", 1, "digest mismatch", "Kestrova SRL"},
        {"C:\\Missing.exe", 1, "unreadable", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        result = Wardline({"signature", "check", c.path, "--json"});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        const auto check = nlohmann::json::parse(result.out);
        EXPECT_EQ(check["verdict"], c.verdict);
        EXPECT_EQ(check["signer"], c.signer);
        EXPECT_EQ(check["trusted"], c.exitCode == 0);
    }
    // A host path reads as the workstation sees it.
    result = Wardline({"signature", "check", (machine.driveC() / "Vaultane.exe").string()});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_THAT(result.out, HasSubstr("C:\\Vaultane.exe"));

    result = Wardline({"signature", "trust", unsignedExe.string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("holds no certificate"));
    result = Wardline({"signature", "trust", (machine.root() / "absent.pem").string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("cannot read"));
}

}  // namespace
