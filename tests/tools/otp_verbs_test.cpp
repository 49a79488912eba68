// `wardline otp make` run as a program: the code it prints and what it refuses, with the cause
// and the next step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/certificates.h"
#include "support/command.h"
#include "support/temp_machine.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

namespace fs = std::filesystem;

// The instance id the tests expect the stick plugged in SetUp to have. The "an absent device" case
// uses a different USB id.
constexpr char kStickId[] = "USB\\VID_0781&PID_5567\\4C530001230423116293";

class OtpVerbsTest : public ::testing::Test {
protected:
    // Each test starts with the stick plugged in and a certificate on the model's drive C. The
    // certificate's common name is what the code is "bound to".
    void SetUp() override {
        ASSERT_EQ(Wardline({"machine", "plug", "usb-stick"}).exitCode, 0);
        ASSERT_TRUE(MakeCertificate(Certificate(), "/O=Kestrova/CN=Wardline Admin"));
    }

    // The host path of the file. NameCertificate receives the same file's workstation path, under
    // C:.
    fs::path Certificate() const { return machine_.driveC() / "ProgramData" / "admin.pem"; }

    // Stores the certificate's workstation path as ws_certpath; `otp make` reads the certificate
    // from there. /f overwrites a value left by an earlier call.
    void NameCertificate(const std::string& windowsPath) {
        const CommandResult set = Wardline({"reg", "add", "HKLM\\SOFTWARE\\Kestrova\\QOR", "/v",
                                            "ws_certpath", "/d", windowsPath, "/f"});
        ASSERT_EQ(set.exitCode, 0) << set.err;
    }

    // Drops one trailing newline, then keeps what follows the last newline. With no newline left,
    // rfind gives npos, npos + 1 wraps to 0, and the whole text is returned. For example, "a\nb\n"
    // gives "b".
    static std::string LastLine(const std::string& out) {
        std::string text = out;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text.substr(text.rfind('\n') + 1);
    }

    TempMachine machine_;
};

TEST_F(OtpVerbsTest, PrintsWhatTheCodeIsForAndTheCodeLast) {
    NameCertificate("C:\\ProgramData\\admin.pem");
    const CommandResult device = Wardline({"otp", "make", "--device", kStickId, "--hours", "2"});
    ASSERT_EQ(device.exitCode, 0) << device.err;
    EXPECT_THAT(device.out, HasSubstr("Offline unlock code\n"));
    EXPECT_THAT(device.out, HasSubstr("bound to     Wardline Admin\n"));
    // MatchesRegex must match the whole line, so the code stands alone on the last line.
    EXPECT_THAT(LastLine(device.out), MatchesRegex("[0-9A-Z]{6,9}"));

    // Fractional hours such as 0.5 are accepted, while 3 is refused below: only listed durations
    // pass.
    const CommandResult all = Wardline({"otp", "make", "--all", "--hours", "0.5", "--json"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    // The JSON keys must appear in this order, with other keys allowed between them. The code for
    // all devices is at least 10 characters, longer than the 6–9 of the device code above.
    EXPECT_THAT(all.out,
                MatchesRegex("\\{\"certificate\":\"Wardline Admin\",\"code\":\"[0-9A-Z]{10,"
                             "}\",.*\"for\":\"all devices\",\"hours\":0\\.5,.*\\}\n"));
}

TEST_F(OtpVerbsTest, RefusesWhatCannotMakeACodeSayingWhy) {
    // A file in C:\ProgramData that holds no certificate, and a certificate whose subject has no
    // common name.
    std::ofstream(machine_.driveC() / "ProgramData" / "notes.txt") << "no certificate here\n";
    ASSERT_TRUE(MakeCertificate(machine_.driveC() / "ProgramData" / "nameless.pem", "/O=Kestrova"));
    struct Case {
        const char* what;
        std::string certificateSetting;  // empty: not set
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {"neither",
         "C:\\ProgramData\\admin.pem",
         {"--hours", "2"},
         "give either --device INSTANCE-ID or --all"},
        {"both",
         "C:\\ProgramData\\admin.pem",
         {"--all", "--device", kStickId, "--hours", "2"},
         "give either --device INSTANCE-ID or --all"},
        {"an unknown duration",
         "C:\\ProgramData\\admin.pem",
         {"--all", "--hours", "3"},
         "choose one of these for --hours"},
        {"a bad day",
         "C:\\ProgramData\\admin.pem",
         {"--all", "--hours", "2", "--start", "2026-02-30"},
         "--start takes a day as YYYY-MM-DD"},
        {"not a USB id",
         "C:\\ProgramData\\admin.pem",
         {"--device", "ACPI\\PNP0303\\4&1BD7F811&0", "--hours", "2"},
         "is not the instance id of a USB device"},
        {"an absent device",
         "C:\\ProgramData\\admin.pem",
         {"--device", "USB\\VID_0951&PID_1666\\ABC123", "--hours", "2"},
         "no device USB\\VID_0951&PID_1666\\ABC123 on this workstation"},
        {"no setting", "", {"--all", "--hours", "2"}, "no setting ws_certpath"},
        {"a missing file",
         "C:\\ProgramData\\gone.pem",
         {"--all", "--hours", "2"},
         "cannot open the certificate C:\\ProgramData\\gone.pem"},
        {"not a certificate",
         "C:\\ProgramData\\notes.txt",
         {"--all", "--hours", "2"},
         "the file holds no PEM certificate"},
        {"no common name",
         "C:\\ProgramData\\nameless.pem",
         {"--all", "--hours", "2"},
         "has no common name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sets or deletes ws_certpath itself, so no case inherits the previous case's
        // setting. The delete's result is not checked.
        if (c.certificateSetting.empty())
            Wardline({"reg", "delete", "HKLM\\SOFTWARE\\Kestrova\\QOR", "/v", "ws_certpath", "/f"});
        else
            NameCertificate(c.certificateSetting);
        std::vector<std::string> args{"otp", "make"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandResult made = Wardline(args);
        EXPECT_EQ(made.exitCode, 1);
        EXPECT_EQ(made.out, "");
        // Every refusal, argument errors included, exits with 1 under the same prefix; `otp make`
        // has no exit 2 here.
        EXPECT_THAT(made.err, ::testing::StartsWith("wardline: otp make: "));
        EXPECT_THAT(made.err, HasSubstr(c.error));
    }
}

}  // namespace
