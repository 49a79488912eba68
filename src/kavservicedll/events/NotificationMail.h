// Setting up a mailer from the "Notifications\..." settings, as the alert e-mail and the
// console's test e-mail both do.
#pragma once

#include <string_view>

class ApplicationSettings;
class CMailSender;

namespace notification_mail {
inline constexpr std::string_view kDefaultSubject = "QOR Varod Event";
inline constexpr std::string_view kAlertSenderName = "QOR_Zuvir_Alert";
}  // namespace notification_mail

// Server (port 0 unless written "host:port"), the login when "SmtpAuthRequired" is set and a user
// name is stored (the stored password is Base64), the sender name, "From" as sender and Reply-To,
// one recipient each from "To", "Cc" and "Bcc" when set, priority 3, the default X-Mailer and the
// subject (trimmed; the default subject when empty). Throws what the mailer throws.
void ConfigureFromNotificationSettings(CMailSender& mailer, const ApplicationSettings& settings,
                                       std::string_view senderName);
