// Exceptions to the policy in the running product: an offline unlock code made with the
// administrator's generator opens a blocked stick for its duration, across a restart; the file
// white list reaches the driver at start; a timed lock-down ends on its own and tells the
// notifier.
#include <openssl/evp.h>

#include <gmock/gmock.h>

#include "device_control_fixture.h"
#include "platform/global_memory.h"
#include "platform/time.h"
#include "qor/otp/OfflineCode.h"
#include "qor/pipes/QORNamedPipesClient.h"
#include "support/certificates.h"
#include "support/received_messages.h"

namespace devicecontrol {
namespace {

using ::testing::Contains;

constexpr char kSettingsKey[] = "HKLM\\SOFTWARE\\Kestrova\\QOR";
constexpr char kSecondSerial[] = "5D6E7F8091A2B3C4D5E6";

void SetSetting(const std::string& name, const std::string& type, const std::string& data) {
    const CommandResult set =
        Wardline({"reg", "add", kSettingsKey, "/v", name, "/t", type, "/d", data, "/f"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
}

std::string Setting(const std::string& name) {
    return Wardline({"reg", "query", kSettingsKey, "/v", name}).out;
}

std::string Md5Text(std::string_view content) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(content.data(), content.size(), digest, &size, EVP_md5(), nullptr);
    std::string text;
    char pair[3];
    for (const unsigned char byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

class ExceptionsTest : public DeviceControlTest {
protected:
    // The line the service logs when it gives the stick's volume a right of `mode`.
    bool Decided(const Stick& stick, int mode) {
        return WaitUntil([&] { return Logged(VolumeActionLine(stick, mode)); }, kDecisionBound);
    }
};

// The code is entered while the product runs on a computer without a network: the service
// stores what it accepted, and this test stores it the same way while the product is stopped.
TEST_F(ExceptionsTest, AnOfflineCodeOpensItsStickForItsDurationAcrossARestart) {
    ASSERT_TRUE(MakeCertificate(machine_.driveC() / "ProgramData" / "admin.pem",
                                "/O=Kestrova/CN=Wardline Admin"));
    SetSetting("ws_certpath", "REG_SZ", "C:\\ProgramData\\admin.pem");
    const Stick fresh = PlugStick('E');
    const Stick spent = PlugStick('F', kSecondSerial);
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Decided(fresh, 0)) << ReadLog();
    ASSERT_TRUE(Refused(fresh));

    const auto make = [](const Stick& stick) {
        const CommandResult made = Wardline({"otp", "make", "--device", stick.id, "--hours", "1"});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        std::string code = made.out.substr(0, made.out.size() - 1);
        return *offline_code::ToHexForm(code.substr(code.rfind('\n') + 1));
    };
    const std::string freshCode = make(fresh);
    const std::string spentCode = make(spent);
    StopProduct();
    ASSERT_FALSE(HasFatalFailure());
    // Accepted just now, and accepted an hour and a second ago: that one's hour is over.
    const std::int64_t now = plat::time::UnixNow();
    ExecOnDatabase("INSERT INTO offline_passwords VALUES ('" + freshCode + "', " +
                   std::to_string(now) + ", '', 0), ('" + spentCode + "', " +
                   std::to_string(now - 3601) + ", '', 0)");

    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(Decided(fresh, 1)) << ReadLog();
    EXPECT_TRUE(WaitUntil([&] { return Readable(fresh); }, kDecisionBound));
    EXPECT_TRUE(Logged("INFO Device: " + fresh.id + " was matched with password: " + freshCode));
    EXPECT_TRUE(Decided(spent, 0)) << ReadLog();
    EXPECT_TRUE(Refused(spent));
}

// Entered at the console while the product runs, a code opens its stick at once; the same code
// with another check digit opens nothing.
TEST_F(ExceptionsTest, ACodeEnteredAtTheConsoleOpensTheBlockedStickAtOnce) {
    ASSERT_TRUE(MakeCertificate(machine_.driveC() / "ProgramData" / "admin.pem",
                                "/O=Kestrova/CN=Wardline Admin"));
    SetSetting("ws_certpath", "REG_SZ", "C:\\ProgramData\\admin.pem");
    const Stick stick = PlugStick('E');
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Decided(stick, 0)) << ReadLog();

    const CommandResult made = Wardline({"otp", "make", "--device", stick.id, "--hours", "2"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::string typed = made.out.substr(0, made.out.size() - 1);
    typed = typed.substr(typed.rfind('\n') + 1);
    std::string hex = *offline_code::ToHexForm(typed);
    // Another last digit moves the number by less than 251: the check fails.
    hex.back() = hex.back() == '0' ? '1' : '0';
    const std::string wrong = *offline_code::ToTypedForm(hex);

    const CommandResult refused = Wardline({"otp", wrong});
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    EXPECT_NE(refused.out.find("refused"), std::string::npos) << refused.out;
    EXPECT_TRUE(Refused(stick));

    const CommandResult accepted = Wardline({"otp", typed});
    EXPECT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
    EXPECT_TRUE(Decided(stick, 1)) << ReadLog();
    EXPECT_TRUE(WaitUntil([&] { return Readable(stick); }, kDecisionBound));
}

TEST_F(ExceptionsTest, TheWhiteListSentAtStartLetsOnlyListedFilesOntoTheStick) {
    const std::string listed = "approved figures\n";
    MakeDatabaseByAFirstStart();
    ASSERT_FALSE(HasFatalFailure());
    ExecOnDatabase(
        "INSERT INTO thrusted (dwDeviceType, dwVid, dwPid, szSerialNo, dwRight, use_whitelist, "
        "file_types, ft_rule) VALUES (1, 0, 0, '', 1, 1, '', 1)");
    ExecOnDatabase("INSERT INTO file_rights VALUES (1, 'ok.txt', '" + Md5Text(listed) +
                   "', 1), (1, 'gone.txt', NULL, 1)");
    const Stick stick = PlugStick('E');
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Decided(stick, 1)) << ReadLog();
    EXPECT_TRUE(Logged("WARN File white list: the entry gone.txt has no file name or no digest"));

    const fs::path source = machine_.root().parent_path() / "to-copy";
    fs::create_directories(source);
    std::ofstream(source / "ok.txt") << listed;
    std::ofstream(source / "other.txt") << "anything else\n";
    struct Case {
        const char* from;
        const char* to;
        bool passes;
    } const cases[] = {
        {"ok.txt", "ok.txt", true},
        {"other.txt", "ok2.txt", false},
        {"ok.txt", "ok.txt:evil", false},
        {"other.txt", "sub-ok.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        const CommandResult copy =
            RunCommand("/bin/cp", {(source / c.from).string(), (stick.drive / c.to).string()});
        EXPECT_EQ(copy.exitCode == 0, c.passes) << copy.err;
    }
    EXPECT_EQ(ReadWholeFile(stick.backing / "ok.txt"), listed);
    EXPECT_TRUE(Readable(stick));
}

// The tray notifier's side: every message the service sends it.
ReceivedMessages g_notifier;

// A lock-down whose end has passed ends at the service's next periodic tick (a minute after
// its start): block-all gives way to the mode kept for it, the stick it held is opened, and
// the notifier hears of it.
TEST_F(ExceptionsTest, APanicWhoseEndHasPassedEndsAtTheNextTick) {
    ASSERT_EQ(KavStartPipeServer(u"notifier", &ReceivedMessages::Receive, &g_notifier), 0);
    SetSetting("mode.functionality", "REG_DWORD", "0");
    SetSetting("panic.restore-mode", "REG_DWORD", "1");
    SetSetting("panic.expire", "REG_QWORD", std::to_string(plat::time::UnixNow() - 5));
    const Stick stick = PlugStick('E');
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(Decided(stick, 0)) << ReadLog();

    EXPECT_TRUE(WaitUntil(
        [] {
            const std::vector<std::u16string> messages = g_notifier.All();
            return std::find(messages.begin(), messages.end(), u"mode_panic:0") != messages.end();
        },
        150s));
    KavStopPipeServer();
    EXPECT_TRUE(Logged("INFO Restoring previous mode ..."));
    EXPECT_THAT(Setting("mode.functionality"), ::testing::HasSubstr("0x1"));
    EXPECT_THAT(Setting("panic.expire"), ::testing::Not(::testing::HasSubstr("REG_QWORD")));
    EXPECT_TRUE(Decided(stick, 1)) << ReadLog();
    EXPECT_TRUE(WaitUntil([&] { return Readable(stick); }, kDecisionBound));
}

}  // namespace
}  // namespace devicecontrol
