// The service's settings: typed values under HKEY_LOCAL_MACHINE\SOFTWARE\Kestrova\QOR, read
// and written with no cache, so a change made by the console counts at the next read.
#pragma once

#include <cstdint>
#include <mutex>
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

class Logger;

// Every setting operation returns true on success, logs nothing and throws nothing; a reader
// that gets false uses its own default. The object also keeps the machine identity: the
// computer's name, its machine tag, the logged-on user and the main adapter's MAC and IP,
// cached where the system's answer can be trusted; those operations log and are safe to call
// from any thread.
class ApplicationSettings {
public:
    // Below HKEY_LOCAL_MACHINE.
    static constexpr std::u16string_view kBaseKey = u"SOFTWARE\\Kestrova\\QOR";

    // The process's settings, whose identity lines go to the process's log.
    static ApplicationSettings& Instance();
    // Settings with identity caches of their own, whose identity lines go to `identityLog`
    // (which must outlive them): a fresh start of the identity, as a test wants it.
    explicit ApplicationSettings(Logger& identityLog);
    ApplicationSettings(const ApplicationSettings&) = delete;
    ApplicationSettings& operator=(const ApplicationSettings&) = delete;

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

    // The computer identity (its NetBIOS name, UTF-8), cached once a query succeeds.
    bool GetComputerNameW(std::string& identity);
    // The user of the first active console session, remembered as the last user; when that
    // session has no user name, the last user (true); when there is no such session, the last
    // user after an INFO line (false).
    bool GetLogedOnUser(std::string& user);
    // MAC ("00-1a-2b-3c-4d-5e") and IPv4 address of the first connected adapter that is not
    // wireless, else of the last adapter listed. The IP is asked for again while it is empty or
    // "0.0.0.0"; the MAC is the one first chosen on this computer, kept in "computer_mac".
    void GetMacAndIp(std::string& mac, std::string& ip);
    // Derives the machine tag from the computer identity; the service does it once at start.
    void ComputeComputerIdentifier();
    // The machine tag; empty until computed, or when the computer name has no digits.
    std::string ComputerIdentifier() const;

private:
    ApplicationSettings() = default;

    Logger& IdentityLog() const;
    // The adapter GetMacAndIp chooses, computed afresh.
    void ChooseAdapter(std::string& mac, std::string& ip) const;

    // The key path (below HKEY_LOCAL_MACHINE) and value name that a setting name addresses.
    struct Location {
        std::u16string keyPath;
        std::u16string valueName;
    };
    Location Locate(std::u16string_view name) const;
    bool Put(std::u16string_view name, plat::DWORD type, const void* data, size_t size) const;

    std::u16string basePath_{kBaseKey};

    Logger* identityLog_ = nullptr;  // null: the process's log
    // Guards the cached texts below; each is replaced whole under it.
    mutable std::mutex identityLock_;
    std::string computerIdentity_;
    std::string lastUser_;
    std::string mac_;
    std::string ip_;
    std::string computerIdentifier_;
    // Held through a whole GetMacAndIp, so that two first calls cannot store different MACs.
    std::mutex macIpChoice_;
};
