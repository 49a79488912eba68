// The service's settings: typed values under HKEY_LOCAL_MACHINE\SOFTWARE\Kestrova\QOR, read
// and written with no cache, so a change made by the console counts at the next read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

// Names of the settings. A name with a backslash addresses a value in a subkey of the base key.
namespace setting {
inline constexpr std::u16string_view kModeTracing = u"mode.tracing";
inline constexpr std::u16string_view kModeShadowing = u"mode.shadowing";
inline constexpr std::u16string_view kModeSpecial = u"mode.special";
inline constexpr std::u16string_view kModeFunctionality = u"mode.functionality";
inline constexpr std::u16string_view kModeTray = u"mode.tray";
inline constexpr std::u16string_view kPanicExpire = u"panic.expire";
inline constexpr std::u16string_view kPanicRestoreMode = u"panic.restore-mode";
inline constexpr std::u16string_view kLastConnected = u"LastConnected";
inline constexpr std::u16string_view kBackupBaseDirectory = u"backup.base-directory";
inline constexpr std::u16string_view kBackupSizeMin = u"backup.size.min";
inline constexpr std::u16string_view kBackupSizeMax = u"backup.size.max";
inline constexpr std::u16string_view kBackupExtensions = u"backup.extensions";
inline constexpr std::u16string_view kBackupAccessType = u"backup.access-type";
inline constexpr std::u16string_view kNotificationsEnabled = u"Notifications\\Enabled";
inline constexpr std::u16string_view kNotificationsSmtpServer = u"Notifications\\SmtpServer";
inline constexpr std::u16string_view kNotificationsSmtpAuthRequired =
    u"Notifications\\SmtpAuthRequired";
inline constexpr std::u16string_view kNotificationsSmtpUsername = u"Notifications\\SmtpUsername";
inline constexpr std::u16string_view kNotificationsSmtpPassword = u"Notifications\\SmtpPassword";
inline constexpr std::u16string_view kNotificationsFrom = u"Notifications\\From";
inline constexpr std::u16string_view kNotificationsTo = u"Notifications\\To";
inline constexpr std::u16string_view kNotificationsCc = u"Notifications\\Cc";
inline constexpr std::u16string_view kNotificationsBcc = u"Notifications\\Bcc";
inline constexpr std::u16string_view kNotificationsSubject = u"Notifications\\Subject";
inline constexpr std::u16string_view kAdminPhone = u"admin.phone";
inline constexpr std::u16string_view kAdminEmail = u"admin.email";
inline constexpr std::u16string_view kPruneType = u"prune_type";
inline constexpr std::u16string_view kPruneValue = u"prune_value";
inline constexpr std::u16string_view kCertificatePath = u"ws_certpath";
inline constexpr std::u16string_view kCompanionFileTracing = u"vn.filetracing";
inline constexpr std::u16string_view kCompanionFileTracingOffline = u"vn.filetracingoffline";
inline constexpr std::u16string_view kDatabasePath = u"db_path";
inline constexpr std::u16string_view kComputerMac = u"computer_mac";
inline constexpr std::u16string_view kEnableDrivers = u"enable_drivers";
inline constexpr std::u16string_view kInstallPhase = u"InstallPhase";
inline constexpr std::u16string_view kInstallDebug = u"InstallDebug";
inline constexpr std::u16string_view kUserCode = u"UserCode";
}  // namespace setting

// The setting type codes the console commands carry.
inline constexpr plat::DWORD kSettingTypeDword = 3;
inline constexpr plat::DWORD kSettingTypeQword = 5;
inline constexpr plat::DWORD kSettingTypeString = 10;
inline constexpr plat::DWORD kSettingTypeBinary = 12;

// The type code of a stored value's registry type; none for a type the console has no form for.
std::optional<plat::DWORD> SettingTypeCode(plat::DWORD registryType);

// Every operation returns true on success, logs nothing and throws nothing; a reader that gets
// false uses its own default.
class ApplicationSettings {
public:
    // Below HKEY_LOCAL_MACHINE.
    static constexpr std::u16string_view kBaseKey = u"SOFTWARE\\Kestrova\\QOR";

    static ApplicationSettings& Instance();

    // A REG_DWORD, or a REG_SZ of at most 15 characters whose leading decimal digits give a
    // number other than 0. value is 0 on failure.
    bool GetDword(std::u16string_view name, plat::DWORD& value) const;
    // A REG_QWORD only. value is 0 on failure.
    bool GetQword(std::u16string_view name, std::uint64_t& value) const;
    // A REG_SZ of any length, without its stored terminator. text is empty on failure.
    bool GetString(std::u16string_view name, std::u16string& text) const;
    // The stored bytes (a text's terminator included, if stored) and the registry type.
    bool GetRaw(std::u16string_view name, std::vector<std::uint8_t>& bytes,
                plat::DWORD& registryType) const;

    bool PutDword(std::u16string_view name, plat::DWORD value) const;
    bool PutQword(std::u16string_view name, std::uint64_t value) const;
    // A REG_SZ of exactly 2 bytes per UTF-16 unit, with no terminator.
    bool PutString(std::u16string_view name, std::u16string_view text) const;
    bool PutBinary(std::u16string_view name, std::span<const std::uint8_t> bytes) const;
    // True when the value existed and is deleted; the key is created if it was missing.
    bool Remove(std::u16string_view name) const;

private:
    ApplicationSettings() = default;

    // The key path (below HKEY_LOCAL_MACHINE) and value name that a setting name addresses.
    struct Location {
        std::u16string keyPath;
        std::u16string valueName;
    };
    Location Locate(std::u16string_view name) const;
    bool Put(std::u16string_view name, plat::DWORD type, const void* data, size_t size) const;

    std::u16string basePath_{kBaseKey};
};
