#include "kavservicedll/events/MailSender.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "support/smtp_server.h"
#include "support/temp_machine.h"

namespace {

using namespace std::chrono_literals;
using Behaviour = SmtpServer::Behaviour;

// A send never takes longer than a few of the mailer's 10-second waits; a send still going
// after this has hung.
constexpr auto kHangBound = 90s;

// The result of one send: no code when it succeeded.
std::optional<int> SendWith(const std::function<void(CMailSender&)>& configure) {
    try {
        CMailSender mailer;
        configure(mailer);
        mailer.Send();
        return std::nullopt;
    } catch (const ECSmtp& failure) {
        return failure.code;
    }
}

// SendWith on a thread of its own, so that a hang fails the test instead of stopping it.
std::optional<int> SendBounded(const std::function<void(CMailSender&)>& configure) {
    auto result = std::async(std::launch::async, SendWith, configure);
    if (result.wait_for(kHangBound) != std::future_status::ready) {
        ADD_FAILURE() << "the send did not end";
        std::abort();  // the thread cannot be abandoned safely
    }
    return result.get();
}

// A message the server accepts: a login it knows, a sender, recipients of every list.
void Standard(CMailSender& mailer, std::uint16_t port) {
    mailer.SetSMTPServer("127.0.0.1", port);
    mailer.SetLogin(SmtpServer::kLogin);
    mailer.SetPassword(SmtpServer::kPassword);
    mailer.SetSenderName("QOR_Zuvir_Alert");
    mailer.SetSenderMail("agent@wardline.test");
    mailer.SetReplyTo("agent@wardline.test");
    mailer.SetSubject("Blocked device");
    mailer.SetXMailer();
    mailer.SetXPriority(3);
    mailer.AddRecipient("admin@wardline.test");
    mailer.AddCCRecipient("deputy@wardline.test");
    mailer.AddBCCRecipient("audit@wardline.test");
    mailer.AddMsgLine("An unauthorized device was connected to your computer.");
    mailer.AddMsgLine("Device type: USB Storage Device");
}

class MailSenderTest : public testing::Test {
protected:
    TempMachine machine;  // the computer name the EHLO gives
};

TEST_F(MailSenderTest, SendsAfterAuthLoginWithTheWholeHeaderAndBody) {
    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(SendBounded([&](CMailSender& mailer) { Standard(mailer, server.port()); }),
              std::nullopt);

    const std::vector<ReceivedMail> mails = server.Messages();
    ASSERT_EQ(mails.size(), 1u);
    const ReceivedMail& mail = mails[0];
    EXPECT_EQ(mail.authMechanism, "LOGIN");
    EXPECT_EQ(mail.authLogin, SmtpServer::kLogin);
    EXPECT_EQ(mail.mailFrom, "agent@wardline.test");
    EXPECT_EQ(mail.rcptTo, (std::vector<std::string>{"admin@wardline.test", "deputy@wardline.test",
                                                     "audit@wardline.test"}));
    EXPECT_TRUE(std::regex_match(mail.Header("Date"),
                                 std::regex(R"(\d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d)")))
        << mail.Header("Date");
    EXPECT_EQ(mail.Header("From"), "QOR_Zuvir_Alert <agent@wardline.test>");
    EXPECT_EQ(mail.Header("X-Mailer"), "Mailer/0.1 (Windows;)");
    EXPECT_EQ(mail.Header("Reply-To"), "agent@wardline.test");
    EXPECT_EQ(mail.Header("X-Priority"), "3 (Normal)");
    EXPECT_EQ(mail.Header("To"), "<admin@wardline.test>");
    EXPECT_EQ(mail.Header("Cc"), "<deputy@wardline.test>");
    // The blind copy went out by RCPT TO only; no header names it to the others.
    EXPECT_EQ(mail.content.find("audit@"), std::string::npos) << mail.content;
    EXPECT_EQ(mail.Header("Subject"), "Blocked device");
    EXPECT_EQ(mail.Header("Content-type"), "text/plain; charset=US-ASCII");
    EXPECT_EQ(mail.Body(),
              "An unauthorized device was connected to your computer.\r\n"
              "Device type: USB Storage Device\r\n"
              "\r\n");  // the empty line before the end mark is the mailer's own
}

TEST_F(MailSenderTest, HeaderVariants) {
    struct Case {
        const char* name;
        std::function<void(CMailSender&)> change;
        const char* header;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"high priority", [](CMailSender& m) { m.SetXPriority(2); }, "X-Priority", "2 (High)"},
        {"low priority", [](CMailSender& m) { m.SetXPriority(4); }, "X-Priority", "4 (Low)"},
        {"other priority", [](CMailSender& m) { m.SetXPriority(7); }, "X-Priority", "3 (Normal)"},
        {"no sender name", [](CMailSender& m) { m.SetSenderName(""); }, "From",
         "<agent@wardline.test>"},
        {"no X-Mailer", [](CMailSender& m) { m.SetXMailer(""); }, "X-Mailer", ""},
        {"no Reply-To", [](CMailSender& m) { m.SetReplyTo(""); }, "Reply-To", ""},
        {"two To recipients", [](CMailSender& m) { m.AddRecipient("second@wardline.test"); }, "To",
         "<admin@wardline.test>,<second@wardline.test>"},
    };
    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    for (const Case& c : cases) {
        EXPECT_EQ(SendBounded([&](CMailSender& mailer) {
                      Standard(mailer, server.port());
                      c.change(mailer);
                  }),
                  std::nullopt)
            << c.name;
    }
    const std::vector<ReceivedMail> mails = server.Messages();
    ASSERT_EQ(mails.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(mails[i].Header(cases[i].header), cases[i].expected) << cases[i].name;
}

// Text from a device or a user cannot end the message early: a line of a single dot inside a
// body line reaches the recipient as text, and nothing after it is taken as a command.
TEST_F(MailSenderTest, BodyLinesThatBeginWithADotStayText) {
    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(SendBounded([&](CMailSender& mailer) {
                  Standard(mailer, server.port());
                  mailer.AddMsgLine("Device Name: x\r\n.\r\nRCPT TO:<intruder@wardline.test>");
                  mailer.AddMsgLine(".hidden");
              }),
              std::nullopt);
    const std::vector<ReceivedMail> mails = server.Messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcptTo.size(), 3u);
    EXPECT_NE(mails[0].Body().find("x\r\n.\r\nRCPT TO:<intruder@wardline.test>\r\n.hidden\r\n"),
              std::string::npos)
        << mails[0].Body();
}

TEST_F(MailSenderTest, ServerNamedByHostNameIsResolved) {
    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(SendBounded([&](CMailSender& mailer) {
                  Standard(mailer, server.port());
                  mailer.SetSMTPServer("localhost", server.port());
              }),
              std::nullopt);
    EXPECT_EQ(server.Messages().size(), 1u);
}

// Every way the exchange can fail ends with its code within the mailer's waits, and the server
// keeps no message.
TEST_F(MailSenderTest, FailuresEndWithTheirCode) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        std::function<void(CMailSender&)> change;  // after the standard configuration
        std::set<int> codes;                       // any of these
    };
    const std::vector<Case> cases = {
        {"AUTH refused", Behaviour::RefuseAuth, nullptr, {ECSmtp::kAuthFailed}},
        {"wrong password",
         Behaviour::Good,
         [](CMailSender& m) { m.SetPassword("wrong"); },
         {ECSmtp::kAuthFailed}},
        {"no AUTH LOGIN offered", Behaviour::NoAuthLogin, nullptr, {ECSmtp::kAuthLoginRefused}},
        {"no login configured",
         Behaviour::Good,
         [](CMailSender& m) { m.SetLogin(""); },
         {ECSmtp::kNoLogin}},
        {"no password configured",
         Behaviour::Good,
         [](CMailSender& m) { m.SetPassword(""); },
         {ECSmtp::kNoPassword}},
        {"no sender address",
         Behaviour::Good,
         [](CMailSender& m) { m.SetSenderMail(""); },
         {ECSmtp::kNoSenderAddress}},
        {"slow server past the wait", Behaviour::SlowData, nullptr, {ECSmtp::kTimeout}},
        // A byte every 3 seconds never lets a wait run out, but the greeting's line takes longer
        // than one wait in all.
        {"server trickling its greeting", Behaviour::Trickle, nullptr, {ECSmtp::kTimeout}},
        // The header may still fit in the socket's buffer when the close arrives, so the
        // failure shows in sending or in reading the answer.
        {"connection closed mid-message",
         Behaviour::CloseInData,
         nullptr,
         {ECSmtp::kSendFailed, ECSmtp::kReceiveFailed}},
    };
    for (const Case& c : cases) {
        SmtpServer server(c.behaviour);
        ASSERT_NE(server.port(), 0) << c.name;
        const std::optional<int> code = SendBounded([&](CMailSender& mailer) {
            Standard(mailer, server.port());
            if (c.change) c.change(mailer);
        });
        ASSERT_TRUE(code.has_value()) << c.name;
        EXPECT_TRUE(c.codes.contains(*code)) << c.name << ": " << *code;
        EXPECT_TRUE(server.Messages().empty()) << c.name;
    }
}

TEST_F(MailSenderTest, NoRecipientFailsBeforeRcpt) {
    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    const std::optional<int> code = SendBounded([&](CMailSender& mailer) {
        mailer.SetSMTPServer("127.0.0.1", server.port());
        mailer.SetLogin(SmtpServer::kLogin);
        mailer.SetPassword(SmtpServer::kPassword);
        mailer.SetSenderMail("agent@wardline.test");
    });
    EXPECT_EQ(code, ECSmtp::kNoRecipient);
}

TEST_F(MailSenderTest, NullRecipientIsRefused) {
    for (auto add : {&CMailSender::AddRecipient, &CMailSender::AddCCRecipient,
                     &CMailSender::AddBCCRecipient}) {
        CMailSender mailer;
        try {
            (mailer.*add)(nullptr);
            ADD_FAILURE() << "a null address was taken";
        } catch (const ECSmtp& failure) {
            EXPECT_EQ(failure.code, ECSmtp::kNullRecipient);
        }
    }
}

TEST_F(MailSenderTest, ServerDownFailsAtOnce) {
    const std::uint16_t port = UnusedLocalPort();
    ASSERT_NE(port, 0);
    const std::optional<int> code =
        SendBounded([&](CMailSender& mailer) { Standard(mailer, port); });
    ASSERT_TRUE(code.has_value());
    // Refused at once on the loopback, or refused while the attempt was pending.
    EXPECT_TRUE(*code == ECSmtp::kConnectFailed || *code == ECSmtp::kWaitFailed) << *code;
}

// A server whose queue of unaccepted connections is full never completes the handshake.
TEST_F(MailSenderTest, ConnectionNeverEstablishedEndsAfterTheWait) {
    plat::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.get(), 0), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    // Fill the queue with connections nobody accepts.
    std::vector<plat::UniqueFd> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    std::this_thread::sleep_for(200ms);  // let their handshakes settle into the queue

    const std::optional<int> code =
        SendBounded([&](CMailSender& mailer) { Standard(mailer, ntohs(address.sin_port)); });
    ASSERT_TRUE(code.has_value());
    // Without a handshake the connect times out; a kernel that completes it anyway leaves
    // the greeting unanswered.
    EXPECT_TRUE(*code == ECSmtp::kConnectTimeout || *code == ECSmtp::kTimeout) << *code;
}

}  // namespace
