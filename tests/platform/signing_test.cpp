// Authenticode checks of executables against the workstation's trusted roots: tiny images
// built here, signed by osslsigncode with certificates made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/signing/authenticode.h"
#include "platform/signing/pe_image.h"
#include "platform/signing/trusted_roots.h"
#include "support/signed_images.h"
#include "support/temp_machine.h"

namespace fs = std::filesystem;
using plat::signing::Verdict;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One PKI for the whole suite: RSA keys take a while to make.
struct Pki {
    // There is one trusted root and one foreign root. The intermediate is issued by root, and
    // every leaf except stranger is issued by the intermediate, so each chain case differs from
    // the good one in a single certificate. A null issuer gives a self-signed certificate, as the
    // expected "self-signed certificate in certificate chain" reason for otherRoot relies on.
    TestCertificate root{{.commonName = "Wardline Test Root", .authority = true}, nullptr};
    TestCertificate otherRoot{{.commonName = "Someone Else's Root", .authority = true}, nullptr};
    TestCertificate intermediate{{.commonName = "Kestrova Code CA", .authority = true}, &root};
    TestCertificate signer{{.commonName = "Kestrova SRL"}, &intermediate};
    // The validity window is given as second offsets, here from 20 days back (-20 × 86400) to one
    // day back. The certificate has therefore lapsed when it is checked, which the expected
    // "certificate has expired" reason depends on.
    TestCertificate expired{
        {.commonName = "Kestrova SRL", .validFromSeconds = -20 * 86400, .validToSeconds = -86400},
        &intermediate};
    // The window runs from one day ahead to 20 days ahead, so the certificate is not yet valid
    // when checked.
    TestCertificate notYetValid{
        {.commonName = "Kestrova SRL", .validFromSeconds = 86400, .validToSeconds = 20 * 86400},
        &intermediate};
    // It has the same subject and issuer as signer and differs only in lacking code-signing use,
    // so only that usage can fail the check.
    TestCertificate serverOnly{{.commonName = "Kestrova SRL", .codeSigning = false}, &intermediate};
    TestCertificate stranger{{.commonName = "Kestrova SRL"}, &otherRoot};
};

// Stores value little-endian at at..at+3, so 0x300 becomes 00 03 00 00. operator[] is unchecked,
// so the caller must make sure those four bytes already exist.
void Write32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

class SigningTest : public ::testing::Test {
public:
    // `unsigned.exe` signed by `signer`, carrying `chain` after it.
    Bytes Signed(const TestCertificate& signer, const std::vector<const TestCertificate*>& chain) {
        // Each call signs into the same signed.exe and reads it back, so the returned bytes are a
        // copy that the next Signed call's overwrite cannot touch. The chain certificates are
        // embedded in the signature so the verifier can build the path from signer to root.
        const fs::path out = machine_.root() / "signed.exe";
        SignImage(unsigned_, out, signer, chain, machine_.root() / "pki");
        return ReadBytes(out);
    }

protected:
    // The Pki is built once per suite on the heap and shared by every test, because making its RSA
    // keys is slow. Only the per-test machine is rebuilt.
    static void SetUpTestSuite() { pki_ = new Pki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // machine_ is constructed fresh for each test, so the root has to be trusted again here every
    // time. Each test therefore starts with exactly one trusted root.
    void SetUp() override {
        std::string thumbprint;
        ASSERT_EQ(plat::signing::AddTrustedRoot(pki_->root.Der(), thumbprint), plat::ERROR_SUCCESS);
        unsigned_ = machine_.root() / "unsigned.exe";
        // Every signed case starts from this image. The "signed image digest altered" case
        // rebuilds it with the same argument to find its digest, so both arguments must stay
        // equal.
        WriteBytes(unsigned_, BuildTinyPe("Vaultane"));
    }

    static Pki* pki_;
    TempMachine machine_;
    fs::path unsigned_;
};

Pki* SigningTest::pki_ = nullptr;

// Each case builds an image. The loop then verifies it against this machine's roots and checks the
// verdict, a substring of the reason and, for some verdicts, the signer's name.
TEST_F(SigningTest, EachFaultOfAnImageOrItsSignatureIsNamed) {
    struct Case {
        const char* what;
        std::function<Bytes(SigningTest&, const Pki&)> make;
        Verdict verdict;
        const char* reason;
    };
    // Lambdas below capture good by reference, which holds because good outlives the cases array
    // and the loop.
    const auto good = [](SigningTest& t, const Pki& p) {
        return t.Signed(p.signer, {&p.intermediate});
    };
    const Case cases[] = {
        {"signed through an intermediate carried in the signature", good, Verdict::kTrusted, ""},
        {"unsigned", [](SigningTest&, const Pki&) { return BuildTinyPe("Vaultane"); },
         Verdict::kUnsigned, "no signature"},
        {"not an executable", [](SigningTest&, const Pki&) { return Bytes(4096, 'x'); },
         Verdict::kNotAnImage, "no DOS header"},
        {"cut inside its headers",
         [](SigningTest&, const Pki&) {
             // 0x90 lies past the start of the optional header (0x58, kOptional in PeImageTest)
             // but well before its end, so parsing stops inside the headers.
             Bytes image = BuildTinyPe();
             image.resize(0x90);
             return image;
         },
         Verdict::kNotAnImage, "optional header"},
        {"cut inside its certificate table",
         [&](SigningTest& t, const Pki& p) {
             Bytes image = good(t, p);
             // The certificate table is the last thing in the signed file. Dropping the final 100
             // bytes leaves the directory entry claiming bytes the file no longer has.
             image.resize(image.size() - 100);
             return image;
         },
         Verdict::kNotAnImage, "outside the file"},
        {"one byte of code changed after signing",
         [&](SigningTest& t, const Pki& p) {
             Bytes image = good(t, p);
             // This flips bit 5 of the byte at 0x211, which is inside the hashed ranges. The
             // signature itself stays intact, so the result is a digest mismatch rather than a bad
             // signature.
             image[0x211] ^= 0x20;
             return image;
         },
         Verdict::kDigestMismatch, "differs from what was signed"},
        {"a byte appended after the signature",
         [&](SigningTest& t, const Pki& p) {
             Bytes image = good(t, p);
             // The directory's table size is unchanged, so the extra byte falls after the table
             // and is hashed along with the image.
             image.push_back(0);
             return image;
         },
         Verdict::kDigestMismatch, "differs from what was signed"},
        {"the signed image digest altered",
         [&](SigningTest& t, const Pki& p) {
             Bytes image = good(t, p);
             // The signature embeds the digest of the unsigned image. Flipping the lowest bit of
             // that copy breaks the signed data rather than the content, hence kBadSignature.
             const Bytes digest = UnsignedImageDigest(BuildTinyPe("Vaultane"));
             auto at = std::search(image.begin(), image.end(), digest.begin(), digest.end());
             // EXPECT lets the case continue when the digest is not found, so the guarded write
             // avoids dereferencing end().
             EXPECT_NE(at, image.end());
             if (at != image.end()) *at ^= 1;
             return image;
         },
         Verdict::kBadSignature, "does not verify"},
        // Under AddressSanitizer this once showed OpenSSL leaking the content's copy.
        {"the signature's digest algorithm unknown",
         [&](SigningTest& t, const Pki& p) {
             Bytes image = good(t, p);
             const Bytes sha256Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01};
             // The search only looks from 0x400 onward. at[10] is the last of the eleven matched
             // bytes, and changing it leaves an algorithm identifier the verifier reports as
             // unknown.
             auto at = std::search(image.begin() + 0x400, image.end(), sha256Oid.begin(),
                                   sha256Oid.end());
             EXPECT_NE(at, image.end());
             if (at != image.end()) at[10] = 0x7F;
             return image;
         },
         Verdict::kBadSignature, "unknown digest type"},
        {"its intermediate left out (broken chain)",
         [](SigningTest& t, const Pki& p) { return t.Signed(p.signer, {}); },
         Verdict::kUntrustedChain, "unable to get local issuer certificate"},
        {"chained to a root the workstation does not trust",
         [](SigningTest& t, const Pki& p) { return t.Signed(p.stranger, {&p.otherRoot}); },
         Verdict::kUntrustedChain, "self-signed certificate in certificate chain"},
        {"signed with an expired certificate",
         [](SigningTest& t, const Pki& p) { return t.Signed(p.expired, {&p.intermediate}); },
         Verdict::kUntrustedChain, "certificate has expired"},
        {"signed with a certificate not yet valid",
         [](SigningTest& t, const Pki& p) { return t.Signed(p.notYetValid, {&p.intermediate}); },
         Verdict::kUntrustedChain, "certificate is not yet valid"},
        {"signed with a certificate for servers only",
         [](SigningTest& t, const Pki& p) { return t.Signed(p.serverOnly, {&p.intermediate}); },
         Verdict::kUntrustedChain, "not meant for code signing"},
        {"carrying its signature twice",
         [&](SigningTest& t, const Pki& p) {
             Bytes image = good(t, p);
             plat::signing::PeLayout layout;
             std::string error;
             EXPECT_TRUE(plat::signing::ParsePeLayout(image, layout, error)) << error;
             // The table runs from certTableOffset to the end of the file. Appending a copy and
             // doubling the size field at securityEntryOffset + 4 yields a table with two
             // identical entries.
             const Bytes table(image.begin() + layout.certTableOffset, image.end());
             image.insert(image.end(), table.begin(), table.end());
             Write32(image, layout.securityEntryOffset + 4, layout.certTableSize * 2);
             return image;
         },
         Verdict::kBadCertificateTable, "2 certificates"},
        {"a certificate entry that is not PKCS#7",
         [&](SigningTest& t, const Pki& p) {
             Bytes image = good(t, p);
             plat::signing::PeLayout layout;
             std::string error;
             EXPECT_TRUE(plat::signing::ParsePeLayout(image, layout, error)) << error;
             // A certificate entry begins with a 4-byte length and a 2-byte revision, so offset 6
             // is the low byte of its type.
             image[layout.certTableOffset + 6] = 1;  // X.509 instead of PKCS#7 signed data
             return image;
         },
         Verdict::kBadCertificateTable, "not a PKCS#7 signature"},
        {"a certificate entry longer than its table",
         [&](SigningTest& t, const Pki& p) {
             Bytes image = good(t, p);
             plat::signing::PeLayout layout;
             std::string error;
             EXPECT_TRUE(plat::signing::ParsePeLayout(image, layout, error)) << error;
             // The first entry's length is set 8 bytes beyond the whole table, so walking it
             // crosses the table's end. This is reported as kNotAnImage, not as a table fault.
             Write32(image, layout.certTableOffset, layout.certTableSize + 8);
             return image;
         },
         Verdict::kNotAnImage, "runs outside the table"},
    };
    const auto roots = plat::signing::TrustedRoots();
    // SetUp trusted exactly one root, and every case is verified against this same list.
    ASSERT_EQ(roots.size(), 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = c.make(*this, *pki_);
        const auto check = plat::signing::VerifyImage(image, roots);
        // Verdict names are compared instead of enum values so that a failure prints readable
        // names. An empty expected reason always matches, because find("") returns 0.
        EXPECT_EQ(plat::signing::VerdictName(check.verdict), plat::signing::VerdictName(c.verdict))
            << check.reason;
        EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
        // In these cases the signer certificate can be read, so its name is checked. For the other
        // verdicts it is not.
        if (c.verdict == Verdict::kTrusted || c.verdict == Verdict::kDigestMismatch ||
            c.verdict == Verdict::kUntrustedChain) {
            EXPECT_EQ(check.signerName, "Kestrova SRL");
        }
    }
}

TEST_F(SigningTest, AFileIsCheckedAgainstTheRootsOfTheWorkstationItIsOn) {
    const fs::path onDisk = machine_.driveC() / "Vaultane.exe";
    WriteBytes(onDisk, Signed(pki_->signer, {&pki_->intermediate}));

    // No roots are passed, so the check relies on the roots added to this machine in SetUp.
    auto check = plat::signing::VerifyFile(u"C:\\Vaultane.exe");
    EXPECT_TRUE(check.trusted()) << check.reason;
    EXPECT_EQ(check.signerName, "Kestrova SRL");

    // Another workstation that does not trust the root.
    {
        // The test expects VerifyFile to resolve both the path and the roots against other while
        // other lives. other holds the same bytes but never had the root added, so the chain is
        // untrusted.
        TempMachine other;
        WriteBytes(other.driveC() / "Vaultane.exe", ReadBytes(onDisk));
        check = plat::signing::VerifyFile(u"C:\\Vaultane.exe");
        EXPECT_EQ(check.verdict, Verdict::kUntrustedChain) << check.reason;
    }

    // With other destroyed, this lookup is expected to use machine_ again. A path with no file
    // yields kUnreadable rather than a signature verdict.
    check = plat::signing::VerifyFile(u"C:\\Missing.exe");
    EXPECT_EQ(check.verdict, Verdict::kUnreadable);
    EXPECT_NE(check.reason.find("cannot be opened"), std::string::npos) << check.reason;
}

TEST_F(SigningTest, RootsAreKeptByThumbprintAndOnlyCertificatesAreTaken) {
    std::string thumbprint;
    // PEM is taken as well as DER; adding the same root again keeps one copy.
    const std::string pem = pki_->root.Pem();
    // SetUp already added this root as DER. A PEM copy that is accepted yet leaves one root shows
    // that roots are keyed by thumbprint, not by encoding.
    ASSERT_EQ(plat::signing::AddTrustedRoot(Bytes(pem.begin(), pem.end()), thumbprint),
              plat::ERROR_SUCCESS);
    // 40 uppercase hexadecimal characters encode a 20-byte thumbprint.
    EXPECT_EQ(thumbprint.size(), 40u);
    EXPECT_TRUE(std::all_of(thumbprint.begin(), thumbprint.end(),
                            [](char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); }));
    EXPECT_EQ(plat::signing::TrustedRoots().size(), 1u);

    const std::string notACertificate =
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    // Both a PEM wrapper whose body is no certificate and empty input are refused with
    // ERROR_INVALID_DATA, and neither adds a root.
    EXPECT_EQ(plat::signing::AddTrustedRoot(Bytes(notACertificate.begin(), notACertificate.end()),
                                            thumbprint),
              plat::ERROR_INVALID_DATA);
    EXPECT_EQ(plat::signing::AddTrustedRoot(Bytes{}, thumbprint), plat::ERROR_INVALID_DATA);
    EXPECT_EQ(plat::signing::TrustedRoots().size(), 1u);
}

TEST(PeImageTest, HeadersThatPointOutsideTheImageAreRefused) {
    // The tiny image puts its PE header at 0x40. The 4-byte signature and 20-byte file header
    // bring the optional header to 0x58. Adding 112 + 32 reaches data directory 4 (the certificate
    // table, 8 bytes per entry) at 0xE8, which is the PE32+ layout.
    constexpr std::size_t kOptional = 0x40 + 24;
    constexpr std::size_t kSecurityEntry = kOptional + 112 + 32;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> spoil;
        const char* error;
    };
    // The cases work as follows: 0x3C holds the PE header offset; 0x41 is the second byte of the
    // PE signature; kOptional is the low byte of the magic; 0x40+4+16 is the optional header's
    // size, set to 0xFFFF; kOptional+108 is the directory count, set to 4 so index 4 is missing.
    // The last three cases write the certificate directory's offset and size.
    const Case cases[] = {
        {"PE header offset past the end", [](Bytes& b) { Write32(b, 0x3C, 0xFFFFFFF0); },
         "past the end"},
        {"no PE signature", [](Bytes& b) { b[0x41] = 'X'; }, "no PE signature"},
        {"unknown magic", [](Bytes& b) { b[kOptional] = 0x07; }, "magic"},
        {"optional header larger than the file",
         [](Bytes& b) { b[0x40 + 4 + 16] = 0xFF, b[0x40 + 4 + 17] = 0xFF; }, "past the end"},
        {"too few data directories", [](Bytes& b) { Write32(b, kOptional + 108, 4); },
         "no certificate-table entry"},
        {"certificate table past the end",
         [](Bytes& b) { Write32(b, kSecurityEntry, 0x3F8), Write32(b, kSecurityEntry + 4, 16); },
         "outside the file"},
        {"certificate table size wrapping around",
         [](Bytes& b) {
             // 0x300 + 0xFFFFFF00 is 0x1_0000_0200, which wraps to 0x200 in 32 bits. The parser is
             // expected to see past the wrap and refuse the table.
             Write32(b, kSecurityEntry, 0x300), Write32(b, kSecurityEntry + 4, 0xFFFFFF00);
         },
         "outside the file"},
        {"certificate table inside the headers",
         [](Bytes& b) { Write32(b, kSecurityEntry, 0x10), Write32(b, kSecurityEntry + 4, 16); },
         "outside the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = BuildTinyPe();
        c.spoil(image);
        plat::signing::PeLayout layout;
        std::string error;
        EXPECT_FALSE(plat::signing::ParsePeLayout(image, layout, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }

    Bytes image = BuildTinyPe();
    plat::signing::PeLayout layout;
    std::string error;
    ASSERT_TRUE(plat::signing::ParsePeLayout(image, layout, error)) << error;
    // The checksum sits 64 bytes into the optional header. An unsigned tiny image has a zero-sized
    // certificate table.
    EXPECT_EQ(layout.checksumOffset, kOptional + 64);
    EXPECT_EQ(layout.securityEntryOffset, kSecurityEntry);
    EXPECT_EQ(layout.certTableSize, 0u);
}

TEST(PeImageTest, CertificateEntriesAreWalkedOnEightByteBoundaries) {
    constexpr std::size_t kSecurityEntry = 0x40 + 24 + 112 + 32;
    Bytes image = BuildTinyPe();
    // Two entries: 13 bytes (padded to 16) and 9 bytes without its padding at the end.
    Bytes table(16 + 9, 0);
    // In the first entry, bytes 4–5 (revision) read as 0x0200, bytes 6–7 (type) read as 2, and
    // data starts at 8. A length of 13 leaves 13 − 8 = 5 data bytes, and rounding 13 up to a
    // multiple of 8 puts the next entry at 16.
    Write32(table, 0, 13), table[5] = 2, table[6] = 2, table[8] = 0xAA;
    // The second entry at 16 has length 9, giving 1 data byte. The table ends at 25 without
    // padding to 32, and the walk must accept this.
    Write32(table, 16, 9), table[21] = 2, table[22] = 2, table[24] = 0xBB;
    // The table is appended at the current end, so its offset is the image size before the insert.
    Write32(image, kSecurityEntry, static_cast<std::uint32_t>(image.size()));
    Write32(image, kSecurityEntry + 4, static_cast<std::uint32_t>(table.size()));
    image.insert(image.end(), table.begin(), table.end());

    plat::signing::PeLayout layout;
    std::string error;
    ASSERT_TRUE(plat::signing::ParsePeLayout(image, layout, error)) << error;
    std::vector<plat::signing::WinCertificate> entries;
    ASSERT_TRUE(plat::signing::ParseCertificateTable(image, layout, entries, error)) << error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].data.size(), 5u);
    EXPECT_EQ(entries[0].data[0], 0xAA);
    EXPECT_EQ(entries[1].data.size(), 1u);
    EXPECT_EQ(entries[1].data[0], 0xBB);
    EXPECT_EQ(entries[1].type, plat::signing::kWinCertTypePkcsSignedData);

    // The digest leaves out the checksum, the entry and the table, and nothing else.
    const auto ranges = plat::signing::DigestRanges(image, layout);
    std::size_t covered = 0;
    for (const auto& range : ranges) covered += range.size;
    EXPECT_EQ(covered, image.size() - 4 - 8 - table.size());
}

}  // namespace
