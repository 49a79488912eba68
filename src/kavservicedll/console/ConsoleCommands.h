// The handlers of the console's commands. Each takes the whole request text and returns the
// reply text; none keeps state between requests.
#pragma once

#include <string>
#include <string_view>

namespace console_commands {

// The device list.
std::u16string EnableDevice(std::u16string_view request);
std::u16string DisableDevice(std::u16string_view request);
std::u16string SetDescription(std::u16string_view request);
std::u16string DeleteDevice(std::u16string_view request);
std::u16string ListAll(std::u16string_view request);
std::u16string SetFileTracing(std::u16string_view request);
std::u16string GetFileTracing(std::u16string_view request);

// The rights list.
std::u16string PutRights(std::u16string_view request);
std::u16string GetRights(std::u16string_view request);

// Settings.
std::u16string GetSetting(std::u16string_view request);
std::u16string PutSetting(std::u16string_view request);
std::u16string RemoveSetting(std::u16string_view request);
std::u16string HasSetting(std::u16string_view request);

// The devices log's pages and counts, reports on it, and its clearing.
std::u16string GetLog(std::u16string_view request);
std::u16string LastTenDevices(std::u16string_view request);
std::u16string MostTenDevices(std::u16string_view request);
std::u16string LastTenFiles(std::u16string_view request);
std::u16string MostTenFiles(std::u16string_view request);
std::u16string ClearLog(std::u16string_view request);

// The rest.
std::u16string SystemInfo(std::u16string_view request);
std::u16string TestMail(std::u16string_view request);
std::u16string PutTrusted(std::u16string_view request);
std::u16string PutOtp(std::u16string_view request);

// The companion application's report of a file operation ("\nappName: Vaultane2\n..."), posted
// as a file event: "OK", or "ERROR" for a malformed report or one on no listed drive.
std::u16string ExecuteVaultane2Command(std::u16string_view request);

}  // namespace console_commands
