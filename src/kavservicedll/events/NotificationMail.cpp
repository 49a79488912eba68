/*
 * Reads the notification settings and hands each to the mailer's setters, so that every caller
 * builds the same message from the same settings. Each text goes through Text into UTF-8, and an
 * empty value mostly leaves the mailer's field unset. Because Send always logs in and needs a
 * sender and a "To" recipient, a missing login, "From" or "To" surfaces only later, as an ECSmtp
 * thrown by Send. The server text is split by SetServer, and the subject is trimmed before the
 * default is chosen.
 */
#include "kavservicedll/events/NotificationMail.h"

#include <charconv>
#include <string>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Base64.h"
#include "kavservicedll/events/MailSender.h"
#include "platform/text.h"

namespace {

// The setting's text in UTF-8; empty when it is missing.
std::string Text(const ApplicationSettings& settings, std::u16string_view name) {
    std::u16string value;
    settings.GetString(name, value);
    return plat::text::ToUtf8(value);
}

// Returns a view into `text`, so the caller must keep that string alive; empty or all-white-space
// text gives an empty view.
std::string_view Trimmed(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    // The length is the last kept index minus the first plus one: for " ab " first is 1 and last
    // is 2, so two characters.
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// A server written "host:port" names its port too (a submission port, or a test server's);
// a bare name gets port 0, the system's mail port.
void SetServer(CMailSender& mailer, std::string_view server) {
    const size_t colon = server.find(':');
    // First and last colon coincide only when there is exactly one; with more colons the whole
    // text is passed on as the host.
    if (colon != std::string_view::npos && colon == server.rfind(':')) {
        const std::string_view digits = server.substr(colon + 1);
        unsigned port = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // The digits must fill the rest of the text and make a port from 1 to 65535: "relay:587"
        // gives host "relay" and port 587, while "relay:", "relay:0", "relay:70000" or "relay:25x"
        // fall back to the whole text with port 0.
        if (error == std::errc() && end == digits.data() + digits.size() && port > 0 &&
            port <= 65535) {
            mailer.SetSMTPServer(server.substr(0, colon), static_cast<std::uint16_t>(port));
            return;
        }
    }
    mailer.SetSMTPServer(server, 0);
}

}  // namespace

void ConfigureFromNotificationSettings(CMailSender& mailer, const ApplicationSettings& settings,
                                       std::string_view senderName) {
    SetServer(mailer, Text(settings, setting::kNotificationsSmtpServer));

    // The login is set only when this DWORD reads as non-zero and a user name is stored; otherwise
    // it stays empty and Send throws once the server answers AUTH LOGIN.
    plat::DWORD authRequired = 0;
    if (settings.GetDword(setting::kNotificationsSmtpAuthRequired, authRequired) &&
        authRequired != 0) {
        const std::string user = Text(settings, setting::kNotificationsSmtpUsername);
        if (!user.empty()) {
            mailer.SetLogin(user);
            // A stored password that is not Base64 leaves none, and the send says so.
            const auto password = Base64Decode(Text(settings, setting::kNotificationsSmtpPassword));
            mailer.SetPassword(password ? std::string(password->begin(), password->end())
                                        : std::string());
        }
    }

    mailer.SetSenderName(senderName);
    const std::string from = Text(settings, setting::kNotificationsFrom);
    // One address serves as both MAIL FROM and Reply-To; with none stored, Send throws before MAIL
    // FROM.
    if (!from.empty()) {
        mailer.SetSenderMail(from);
        mailer.SetReplyTo(from);
    }
    const std::string to = Text(settings, setting::kNotificationsTo);
    // Each list gets at most one entry holding the whole setting text.
    if (!to.empty()) mailer.AddRecipient(to.c_str());
    const std::string cc = Text(settings, setting::kNotificationsCc);
    if (!cc.empty()) mailer.AddCCRecipient(cc.c_str());
    const std::string bcc = Text(settings, setting::kNotificationsBcc);
    if (!bcc.empty()) mailer.AddBCCRecipient(bcc.c_str());

    mailer.SetXPriority(3);
    mailer.SetXMailer();
    // Kept in a named string because `subject` below is a view into it.
    const std::string stored = Text(settings, setting::kNotificationsSubject);
    const std::string_view subject = Trimmed(stored);
    mailer.SetSubject(subject.empty() ? notification_mail::kDefaultSubject : subject);
}
