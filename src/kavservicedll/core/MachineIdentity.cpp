// The machine-identity operations of ApplicationSettings: who and what this computer is, as
// log records, alerts and device serial numbers carry it.
#include <cstdio>
#include <optional>
#include <vector>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/core/MachineTag.h"
#include "kavservicedll/core/NetUtils.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "platform/text.h"

namespace {

using plat::DWORD;
using plat::ERROR_SUCCESS;
namespace net = plat::net;
namespace reg = plat::reg;
namespace session = plat::session;

// The address that stands for none: FirstAddress skips it, and GetMacAndIp never reuses a cached
// ip equal to it.
constexpr char kNoAddress[] = "0.0.0.0";
// Only sessions reporting this client protocol count as console sessions in ConsoleUser; all
// others are skipped.
constexpr std::uint16_t kConsoleProtocol = 0;

// Each byte becomes two lowercase hex digits, joined by '-': {0x00, 0x1A, 0xFF} gives "00-1a-ff".
// An empty address gives "", which ChooseAdapter treats as unusable.
std::string MacText(const std::vector<std::uint8_t>& address) {
    std::string text;
    for (const std::uint8_t byte : address) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        if (!text.empty()) text += '-';
        text += digits;
    }
    return text;
}

std::string FirstAddress(const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses)
        if (address != kNoAddress) return address;
    return kNoAddress;
}

// The adapter's "MediaSubType"; 0 when it has none.
DWORD MediaSubType(const std::string& adapterName) {
    // The key path is the network class key, then the adapter's name, then "Connection". A key
    // that will not open, a value of another type, or a value of the wrong size all yield 0.
    const std::u16string path = std::u16string(net::kNetworkClassKey) + u"\\" +
                                plat::text::ToUtf16(adapterName) + u"\\Connection";
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, path, key) != ERROR_SUCCESS) return 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = reg::REG_NONE;
    if (key.QueryValue(u"MediaSubType", &type, &value, &size) != ERROR_SUCCESS ||
        type != reg::REG_DWORD || size != sizeof value)
        return 0;
    return value;
}

// The user name of the first active console session; none when there is no such session.
std::optional<std::string> ConsoleUser() {
    std::vector<session::SessionInfo> sessions;
    // An enumeration failure reads the same as having no active console session, so GetLogedOnUser
    // falls back to the last user.
    if (session::EnumerateSessions(sessions) != ERROR_SUCCESS) return std::nullopt;
    for (const session::SessionInfo& info : sessions) {
        if (info.state != session::WTSActive) continue;
        std::uint16_t protocol = 0;
        // The first active console session whose name can be read is the answer, even when that
        // name is empty.
        if (session::QueryClientProtocolType(info.sessionId, protocol) != ERROR_SUCCESS ||
            protocol != kConsoleProtocol)
            continue;
        std::u16string user;
        if (session::QueryUserName(info.sessionId, user) != ERROR_SUCCESS) continue;
        return plat::text::ToUtf8(user);
    }
    return std::nullopt;
}

}  // namespace

// IdentityLog uses the process's logger whenever identityLog_ is null.
ApplicationSettings::ApplicationSettings(Logger& identityLog) : identityLog_(&identityLog) {}

Logger& ApplicationSettings::IdentityLog() const {
    return identityLog_ ? *identityLog_ : Logger::Instance();
}

// The lock is not held during the query, so two first callers may both query; the later store
// wins. On failure GetName clears the name, so identity becomes empty and nothing is cached, and
// the next call tries again.
bool ApplicationSettings::GetComputerNameW(std::string& identity) {
    {
        std::lock_guard hold(identityLock_);
        if (!computerIdentity_.empty()) {
            identity = computerIdentity_;
            return true;
        }
    }
    std::u16string name;
    const bool ok = CNetUtils::GetName(name, IdentityLog());
    identity = plat::text::ToUtf8(name);
    if (!ok) return false;
    {
        std::lock_guard hold(identityLock_);
        computerIdentity_ = identity;
    }
    KLOG_TO(IdentityLog(), LogLevel::Debug, "Computer ID: %s", identity);
    return true;
}

// An empty console name keeps lastUser_ but still returns true. The result is false only when no
// console session was found; user then holds the remembered name, which is empty if none was ever
// seen.
bool ApplicationSettings::GetLogedOnUser(std::string& user) {
    const std::optional<std::string> consoleUser = ConsoleUser();
    {
        std::lock_guard hold(identityLock_);
        if (consoleUser && !consoleUser->empty()) lastUser_ = *consoleUser;
        user = lastUser_;
    }
    if (consoleUser) return true;
    KLOG_TO(IdentityLog(), LogLevel::Info, "Error in GetLogedOnUser, using last user: '%s'", user);
    return false;
}

void ApplicationSettings::ChooseAdapter(std::string& mac, std::string& ip) const {
    mac.clear();
    ip.clear();
    std::vector<net::AdapterInfo> adapters;
    if (net::GetAdapters(adapters) != ERROR_SUCCESS) return;
    // Without a connected wired adapter the last one looked at stands, wireless or not.
    for (const net::AdapterInfo& adapter : adapters) {
        mac = MacText(adapter.address);
        ip = FirstAddress(adapter.ipAddresses);
        if (MediaSubType(adapter.adapterName) == net::kMediaSubTypeWireless) continue;
        if (ip != kNoAddress && !mac.empty() && !ip.empty()) return;
    }
}

// macIpChoice_ serializes the whole choice, so two callers cannot both choose and both write
// kComputerMac. identityLock_ only guards the fields. The cache is used only when it holds a real
// ip, so a machine without an address chooses again on every call.
void ApplicationSettings::GetMacAndIp(std::string& mac, std::string& ip) {
    std::lock_guard choice(macIpChoice_);
    {
        std::lock_guard hold(identityLock_);
        if (!mac_.empty() && !ip_.empty() && ip_ != kNoAddress) {
            mac = mac_;
            ip = ip_;
            return;
        }
    }
    std::string chosenMac, chosenIp;
    ChooseAdapter(chosenMac, chosenIp);

    // The first MAC ever chosen stays the computer's, whatever adapters come and go.
    std::u16string stored;
    std::string computerMac;
    // A stored MAC takes precedence over the one just chosen, while ip always comes from the
    // current choice, so the two may belong to different adapters.
    if (GetString(setting::kComputerMac, stored) && !stored.empty()) {
        computerMac = plat::text::ToUtf8(stored);
    } else {
        computerMac = chosenMac;
        // An empty choice is not stored, which lets a later call store the first real MAC.
        if (!computerMac.empty()) PutString(setting::kComputerMac, plat::text::ToUtf16(chosenMac));
    }
    {
        std::lock_guard hold(identityLock_);
        mac_ = computerMac;
        ip_ = chosenIp;
        mac = mac_;
        ip = ip_;
    }
    KLOG_TO(IdentityLog(), LogLevel::Debug, "Mac and IP: %s, %s", mac, ip);
}

// The name lookup's result is ignored: on failure identity is empty and the tag is empty too. For
// example, "DESKTOP-7K3L9Q2" gives "5PC".
void ApplicationSettings::ComputeComputerIdentifier() {
    std::string identity;
    GetComputerNameW(identity);
    const std::string tag = MachineTag(identity);
    std::lock_guard hold(identityLock_);
    computerIdentifier_ = tag;
}

// Empty until ComputeComputerIdentifier has run.
std::string ApplicationSettings::ComputerIdentifier() const {
    std::lock_guard hold(identityLock_);
    return computerIdentifier_;
}
