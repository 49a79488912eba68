#include <ctime>
#include <string>

#include "kavservicedll/console/CommandText.h"
#include "kavservicedll/console/ConsoleCommands.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"

using namespace command_text;

namespace console_commands {

namespace {

// ctime's 24-character form in the local time zone, or "Never" for no time at all.
std::string LastConnectedText() {
    plat::DWORD seconds = 0;
    if (!ApplicationSettings::Instance().GetDword(setting::kLastConnected, seconds) || seconds == 0)
        return "Never";
    const std::time_t time = seconds;
    char text[64] = {};
    if (ctime_r(&time, text) == nullptr) return "Never";
    std::string result(text);
    if (!result.empty() && result.back() == '\n') result.pop_back();
    if (!result.empty() && result.back() == '\r') result.pop_back();
    return result;
}

}  // namespace

std::u16string SystemInfo(std::u16string_view) {
    const ApplicationSettings& settings = ApplicationSettings::Instance();
    std::u16string phone, email;
    settings.GetString(setting::kAdminPhone, phone);
    settings.GetString(setting::kAdminEmail, email);
    return u"last_connected\t" + Utf16(LastConnectedText()) + u"\nadmin_phone\t" + phone +
           u"\nadmin_email\t" + email + u"\n";
}

std::u16string TestMail(std::u16string_view) {
    plat::DWORD enabled = 0;
    if (!ApplicationSettings::Instance().GetDword(setting::kNotificationsEnabled, enabled) ||
        enabled == 0)
        return u"ERROR:EMAIL NOT ENABLED";
    KLOG_DEBUG("Mailer: not available in this build; the test e-mail cannot be sent.");
    KLOG_ERROR("Failed to send notification mail!");
    return u"ERROR";
}

std::u16string PutTrusted(std::u16string_view request) {
    if (request.size() <= 11 || request[11] != u':') return u"FAILED";
    const std::uint32_t processId = ReadUnsigned(request.substr(12));
    if (processId == 0) return u"FAILED";
    KavFilter& filter = KavFilter::Instance();
    if (filter.SetProcessEntry(processId, true)) return u"OK";
    PrintConsoleError(u"DeviceIoControl failed!\n",
                      filter.IsOpen() ? plat::ERROR_GEN_FAILURE : plat::ERROR_INVALID_HANDLE);
    return u"FAILED";
}

std::u16string PutOtp(std::u16string_view request) {
    if (request.size() <= 7 || request[7] != u':') return u"FAILED";
    KLOG_DEBUG("Offline passwords: not available in this build; no password is accepted.");
    return u"FAILED";
}

}  // namespace console_commands
