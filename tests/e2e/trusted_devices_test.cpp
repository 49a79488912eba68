// Trusted sticks through the running product: a stick carrying the companion application
// signed by the maker under a root the workstation trusts gets trust level 1 and is offered to
// the user through the notifier, one whose copy is signed by another name or altered after
// signing is not, and a trusted model is allowed by a right that asks for trust.
#include <gmock/gmock.h>

#include "device_control_fixture.h"
#include "platform/signing/trusted_roots.h"
#include "support/pipe_listener.h"
#include "support/signed_images.h"

namespace devicecontrol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The right that allows a device from trust level 2 on and offers level 1's application.
constexpr int kRightFromTrust = 101;

std::string ThrustedRow(unsigned vid, unsigned pid, int right) {
    return "INSERT OR REPLACE INTO thrusted (dwDeviceType, dwVid, dwPid, szSerialNo, dwRight, "
           "use_whitelist, file_types, ft_rule) VALUES (1, " +
           std::to_string(vid) + ", " + std::to_string(pid) + ", '', " + std::to_string(right) +
           ", 0, '', 1)";
}

class TrustedStickTest : public DeviceControlTest {
protected:
    static void SetUpTestSuite() {
        root_ = new TestCertificate({.commonName = "Kestrova Root CA", .authority = true}, nullptr);
        maker_ = new TestCertificate({.commonName = "Kestrova SRL"}, root_);
        other_ = new TestCertificate({.commonName = "Someone Else"}, root_);
    }
    static void TearDownTestSuite() {
        delete other_;
        delete maker_;
        delete root_;
    }

    Bytes SignedBy(const TestCertificate& signer) {
        const fs::path in = machine_.root().parent_path() / "unsigned.exe";
        const fs::path out = machine_.root().parent_path() / "signed.exe";
        WriteBytes(in, BuildTinyPe("Vaultane companion"));
        SignImage(in, out, signer, {}, machine_.root().parent_path() / "pki");
        return ReadBytes(out);
    }

    // Plugs a usb-stick of the model `vid`:`pid` at `letter` holding Vaultane.exe (when given).
    Stick PlugTrustStick(char letter, const std::string& vid, const std::string& pid,
                         const std::string& serial, const Bytes& exe) {
        const fs::path content = machine_.root().parent_path() / ("content-" + serial);
        fs::create_directories(content);
        if (!exe.empty()) WriteBytes(content / "Vaultane.exe", exe);
        const CommandResult plug =
            Wardline({"machine", "plug", "usb-stick", "--vid", vid, "--pid", pid, "--letter",
                      std::string(1, letter), "--serial", serial, "--content", content.string()});
        EXPECT_EQ(plug.exitCode, 0) << plug.err;
        Stick stick;
        stick.id = plug.out.substr(0, plug.out.find('\n'));
        stick.serial = serial;
        return stick;
    }

    // The product with the maker's root trusted and the trust-asking right for the sticks.
    void StartWithTrustRights() {
        StartProduct();  // the first start creates the tables
        ASSERT_FALSE(HasFatalFailure());
        StopProduct();
        ASSERT_FALSE(HasFatalFailure());
        ExecOnDatabase(ThrustedRow(kStickVid, kStickPid, kRightFromTrust));
        ExecOnDatabase(ThrustedRow(0x08EC, 0x0506, kRightFromTrust));
        std::string thumbprint;
        ASSERT_EQ(plat::signing::AddTrustedRoot(root_->Der(), thumbprint), plat::ERROR_SUCCESS);
        StartProduct();
    }

    // The devices_log type of the stick's trust row: 10 trusted, 11 not.
    std::optional<std::string> TrustRow(const Stick& stick) const {
        return QueryText(Database(), "SELECT evtType FROM devices_log WHERE m_szSerialNo = '" +
                                         stick.serial + "' AND evtType IN (10, 11)");
    }

    static TestCertificate* root_;
    static TestCertificate* maker_;
    static TestCertificate* other_;
};

TestCertificate* TrustedStickTest::root_ = nullptr;
TestCertificate* TrustedStickTest::maker_ = nullptr;
TestCertificate* TrustedStickTest::other_ = nullptr;

TEST_F(TrustedStickTest, OnlyTheMakersIntactSignatureOrATrustedModelEarnsTrust) {
    StartWithTrustRights();
    ASSERT_FALSE(HasFatalFailure());
    const PipeListener notifier("notifier");
    ASSERT_TRUE(notifier.started());
    const Bytes signedExe = SignedBy(*maker_);
    Bytes altered = signedExe;
    altered[0x212] ^= 1;

    struct Case {
        const char* what;
        Stick stick;
        const char* trustRow;
        int mode;  // the volume action the right gives at the level reached
    };
    const std::string vid = "0781", pid = "5567";
    const Case cases[] = {
        {"signed by Kestrova SRL", PlugTrustStick('E', vid, pid, "TRUST01", signedExe), "10", 0},
        {"re-signed by another name", PlugTrustStick('F', vid, pid, "TRUST02", SignedBy(*other_)),
         "11", 0},
        {"changed by one byte after signing", PlugTrustStick('G', vid, pid, "TRUST03", altered),
         "11", 0},
        {"a trusted model", PlugTrustStick('H', "08EC", "0506", "TRUST04", {}), "10", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(WaitUntil([&] { return TrustRow(c.stick).has_value(); }, kServiceBound))
            << ReadLog();
        EXPECT_EQ(TrustRow(c.stick), c.trustRow);
        EXPECT_TRUE(
            WaitUntil([&] { return Logged(VolumeActionLine(c.stick, c.mode)); }, kDecisionBound))
            << ReadLog();
    }
    EXPECT_TRUE(Logged("INFO Device " + cases[0].stick.id + " is trusted. Level: 1"));
    EXPECT_TRUE(Logged("INFO Device " + cases[3].stick.id + " is trusted. Level: 3"));
    EXPECT_FALSE(Logged("INFO Device " + cases[1].stick.id + " is trusted"));
    EXPECT_TRUE(Logged("WARN Signature verification failed!"));
    // Only the maker's stick is offered to the user, with its application's path (the first
    // default row, Kestrova Ltd., found the file before the second matched).
    const std::string offer = "kav_td_app:E:\\Vaultane.exe\tno_temp_run";
    EXPECT_TRUE(notifier.WaitFor(offer, kDecisionBound));
    std::vector<std::string> offers;
    for (const std::string& message : notifier.Messages())
        if (message.starts_with("kav_td_app:")) offers.push_back(message);
    EXPECT_EQ(offers, std::vector<std::string>{offer});
    EXPECT_GE(LinesStartingWith("WARN The signature of G:\\Vaultane.exe is not accepted (digest "
                                "mismatch)"),
              1u);
}

}  // namespace
}  // namespace devicecontrol
