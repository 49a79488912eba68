// The administrator hears of a blocked stick by e-mail: the running service, with alerts
// switched on in its settings, logs in to a real SMTP server with AUTH LOGIN and sends the alert.
#include <optional>

#include "device_control_fixture.h"
#include "platform/registry.h"
#include "support/smtp_server.h"

namespace devicecontrol {
namespace {

namespace reg = plat::reg;

constexpr char16_t kNotifications[] = u"SOFTWARE\\Kestrova\\QOR\\Notifications";
// The Base64 form in which the console stores SmtpServer::kPassword.
constexpr char16_t kStoredPassword[] = u"cGE1NTp3b3Jk";
constexpr auto kMailBound = 60s;

void PutDword(const char16_t* name, plat::DWORD value) {
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kNotifications, key), 0u);
    ASSERT_EQ(key.SetValue(name, reg::REG_DWORD, &value, sizeof value), 0u);
}

void PutText(const char16_t* name, std::u16string_view text) {
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kNotifications, key), 0u);
    const auto data = reg::DataFromString(text);
    ASSERT_EQ(key.SetValue(name, reg::REG_SZ, data.data(), static_cast<plat::DWORD>(data.size())),
              0u);
}

using AlertMailTest = DeviceControlTest;

TEST_F(AlertMailTest, BlockedStickSendsTheAlertAfterAuthLogin) {
    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    PutDword(u"Enabled", 1);
    PutText(u"SmtpServer", plat::text::ToUtf16("127.0.0.1:" + std::to_string(server.port())));
    PutDword(u"SmtpAuthRequired", 1);
    PutText(u"SmtpUsername", plat::text::ToUtf16(SmtpServer::kLogin));
    PutText(u"SmtpPassword", kStoredPassword);
    PutText(u"From", u"varod@wardline.test");
    PutText(u"To", u"admin@wardline.test");
    PutText(u"Subject", u"Blocked device");

    StartProduct();
    const Stick stick = PlugStick('E');
    ASSERT_TRUE(WaitUntil([&] { return Refused(stick); }, kDecisionBound));

    // Built-in devices the rules block are announced too; the stick's alert names its serial.
    const std::string serialLine = "Serial number: " + std::string(kDefaultSerial) + "\r\n";
    const auto stickMail = [&]() -> std::optional<ReceivedMail> {
        for (const ReceivedMail& mail : server.Messages())
            if (mail.Body().find(serialLine) != std::string::npos) return mail;
        return std::nullopt;
    };
    ASSERT_TRUE(WaitUntil([&] { return stickMail().has_value(); }, kMailBound)) << ReadLog();
    const ReceivedMail mail = *stickMail();
    EXPECT_EQ(mail.authMechanism, "LOGIN");
    EXPECT_EQ(mail.authLogin, SmtpServer::kLogin);
    EXPECT_EQ(mail.mailFrom, "varod@wardline.test");
    EXPECT_EQ(mail.rcptTo, std::vector<std::string>{"admin@wardline.test"});
    EXPECT_EQ(mail.Header("Subject"), "Blocked device");
    const std::string body = mail.Body();
    for (const std::string& line : std::vector<std::string>{
             "An unauthorized device was connected to your computer.\r\n",
             "Device type: USB Storage Device\r\n", "Vendor ID: 0781\r\n", "Product ID: 5567\r\n",
             "Serial number: " + std::string(kDefaultSerial) + "\r\n"})
        EXPECT_NE(body.find(line), std::string::npos) << line << " in\n" << body;

    // Unplugging tells nobody by e-mail.
    const size_t sent = server.Messages().size();
    Unplug(stick.id);
    ASSERT_TRUE(WaitUntil([&] { return ConnectedColumn(stick) == "0"; }, kDecisionBound));
    StopProduct();
    EXPECT_EQ(server.Messages().size(), sent);
}

}  // namespace
}  // namespace devicecontrol
