/*
 * Handlers for the console's agent commands: the system-information reply, a test notification
 * e-mail, marking a process as trusted in the filter driver, and one-time passwords. Each reads
 * its arguments from the colon-separated request with the command_text helpers and reads or writes
 * process-wide singletons: the settings, the filter, the rights list and the event manager. PutOtp
 * posts its event only after the rights list has accepted the password.
 */
#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "kavservicedll/console/CommandText.h"
#include "kavservicedll/console/ConsoleCommands.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/events/MailSender.h"
#include "kavservicedll/events/NotificationMail.h"
#include "kavservicedll/events/OtpUsedPayload.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "kavservicedll/policy/RightsList.h"

using namespace command_text;

namespace console_commands {

namespace {

// ctime's 24-character form in the local time zone, or "Never" for no time at all.
std::string LastConnectedText() {
    plat::DWORD seconds = 0;
    // A missing setting and a stored zero both mean the agent has not connected yet.
    if (!ApplicationSettings::Instance().GetDword(setting::kLastConnected, seconds) || seconds == 0)
        return "Never";
    const std::time_t time = seconds;
    char text[64] = {};
    // ctime_r writes the 24-character text followed by a line feed; both trailing characters are
    // stripped below so the value fits on one tab-separated reply line.
    if (ctime_r(&time, text) == nullptr) return "Never";
    std::string result(text);
    if (!result.empty() && result.back() == '\n') result.pop_back();
    if (!result.empty() && result.back() == '\r') result.pop_back();
    return result;
}

constexpr std::string_view kTestMailSenderName = "QORZuvir";
constexpr const char* kTestMailText =
    "Great! The settings you entered are working.\nThis is a test e-mail sent by Wardline "
    "Varod.\nIn the future you will receive notifications if an unauthorized device is "
    "connected to your protected computer.";

// A global code is told from a device code by its length: device codes are shorter.
constexpr std::size_t kGlobalCodeMinBytes = 10;

// The text up to the next colon, or the whole rest; `rest` moves past it and its colon.
std::u16string_view NextField(std::u16string_view& rest) {
    // With no colon left, `rest` becomes empty, so every later call returns an empty field, which
    // ReadUnsigned reads as 0.
    const std::size_t colon = rest.find(u':');
    const std::u16string_view field = rest.substr(0, colon);
    rest = colon == std::u16string_view::npos ? std::u16string_view{} : rest.substr(colon + 1);
    return field;
}

// Copies at most size - 1 bytes, so the zero-filled field keeps its terminator.
template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

// One "name<TAB>value" line per item; a setting that cannot be read leaves its value empty rather
// than failing the reply.
std::u16string SystemInfo(std::u16string_view) {
    const ApplicationSettings& settings = ApplicationSettings::Instance();
    std::u16string phone, email;
    settings.GetString(setting::kAdminPhone, phone);
    settings.GetString(setting::kAdminEmail, email);
    return u"last_connected\t" + Utf16(LastConnectedText()) + u"\nadmin_phone\t" + phone +
           u"\nadmin_email\t" + email + u"\n";
}

std::u16string TestMail(std::u16string_view) {
    const ApplicationSettings& settings = ApplicationSettings::Instance();
    plat::DWORD enabled = 0;
    // A missing setting counts as disabled, so no mailer is built.
    if (!settings.GetDword(setting::kNotificationsEnabled, enabled) || enabled == 0)
        return u"ERROR:EMAIL NOT ENABLED";
    // Only SMTP failures and allocation failures are turned into "ERROR"; both are logged before
    // the reply.
    try {
        CMailSender mailer;
        ConfigureFromNotificationSettings(mailer, settings, kTestMailSenderName);
        mailer.AddMsgLine(kTestMailText);
        mailer.Send();
    } catch (const ECSmtp& failure) {
        KLOG_WARN("The test e-mail failed with SMTP error %d.", failure.code);
        KLOG_ERROR("Failed to send notification mail!");
        return u"ERROR";
    } catch (const std::bad_alloc&) {
        KLOG_ERROR("Failed to send notification mail!");
        return u"ERROR";
    }
    return u"OK";
}

std::u16string PutTrusted(std::u16string_view request) {
    // The command key fills the first 11 units, so the process id must follow a colon at index 11.
    if (request.size() <= 11 || request[11] != u':') return u"FAILED";
    const std::uint32_t processId = ReadUnsigned(request.substr(12));
    // An id that is 0 or does not parse (which reads as 0) is refused before the driver is called.
    if (processId == 0) return u"FAILED";
    KavFilter& filter = KavFilter::Instance();
    if (filter.SetProcessEntry(processId, true)) return u"OK";
    // The reported code tells a closed driver handle apart from a request the driver rejected.
    PrintConsoleError(u"DeviceIoControl failed!\n",
                      filter.IsOpen() ? plat::ERROR_GEN_FAILURE : plat::ERROR_INVALID_HANDLE);
    return u"FAILED";
}

std::u16string PutOtp(std::u16string_view request) {
    // The fields after the colon at index 7 are password, device key, vendor id, product id,
    // serial, vendor name, product name and device type, in that order.
    if (request.size() <= 7 || request[7] != u':') return u"FAILED";
    std::u16string_view rest = request.substr(8);
    const std::u16string_view password = NextField(rest);
    const std::u16string_view deviceKey = NextField(rest);
    const std::string passwordUtf8 = Utf8(password);
    // The length is counted in UTF-8 bytes. For example "1234567890" (10 bytes, no leading '0') is
    // stored as global with an empty device key, while "0123456789" and "12345" are tied to the
    // device key.
    const bool looksGlobal = !passwordUtf8.empty() && passwordUtf8[0] != '0' &&
                             passwordUtf8.size() >= kGlobalCodeMinBytes;
    // On refusal, nothing is posted.
    if (!CRightsList::Instance().AddOfflinePassword(passwordUtf8,
                                                    looksGlobal ? "" : Utf8(deviceKey)))
        return u"FAILED";

    // Zero-initialised, so every text field that CopyText truncates still ends with a terminator.
    OtpUsedPayload used{};
    CopyText(used.password, passwordUtf8);
    used.vendorId = ReadUnsigned(NextField(rest));
    used.productId = ReadUnsigned(NextField(rest));
    CopyText(used.serialNumber, Utf8(NextField(rest)));
    CopyText(used.vendorName, Utf8(NextField(rest)));
    CopyText(used.productName, Utf8(NextField(rest)));
    used.deviceType = ReadUnsigned(NextField(rest));
    // The remaining fields are parsed only here, after acceptance; missing ones read as 0 or as
    // empty text.
    CEvtMan::Instance().SendMessageW(event::kOtpUsed, &used, sizeof used);
    return u"OK";
}

}  // namespace console_commands
