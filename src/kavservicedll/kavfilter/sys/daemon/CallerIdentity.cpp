/*
 * Answers who a process acts for, and which user a logon id belongs to, from one cached view
 * shared under a mutex. Resolve and LookupUser both refresh the view under the lock once it is
 * more than a second old, then answer from it. ReadView fills the view with the sorted service
 * process ids, the console user and logon id, and the computer name.
 */
#include "kavservicedll/kavfilter/sys/daemon/CallerIdentity.h"

#include <algorithm>

#include "platform/scm.h"
#include "platform/session.h"

namespace kavflt {

namespace {

constexpr auto kViewLifetime = std::chrono::seconds(1);

// The console session and the user logged on to it; false when nobody is.
bool ConsoleUser(plat::DWORD& sessionId, std::u16string& user) {
    std::vector<plat::session::SessionInfo> sessions;
    if (plat::session::EnumerateSessions(sessions)) return false;
    for (const plat::session::SessionInfo& session : sessions) {
        // Only the session named "Console" counts, and the first one found settles the answer
        // either way.
        if (session.winStationName != u"Console") continue;
        if (plat::session::QueryUserName(session.sessionId, user) || user.empty()) return false;
        sessionId = session.sessionId;
        return true;
    }
    return false;
}

std::u16string ComputerName() {
    char16_t name[64];
    plat::DWORD capacity = 64;
    // A nonzero result is taken as failure and leaves the name empty; otherwise `capacity` holds
    // the characters written.
    if (plat::session::GetComputerNameNetBios(name, capacity)) return {};
    return std::u16string(name, capacity);
}

}  // namespace

void CallerIdentity::ReadView(View& view) {
    view.servicePids = plat::scm::ServiceProcessIds();
    // Sorted so that Resolve can find a process id with binary_search.
    std::sort(view.servicePids.begin(), view.servicePids.end());
    plat::DWORD sessionId = 0;
    if (ConsoleUser(sessionId, view.consoleUser)) {
        // For example, a console user in session 1 gets logon id 0x10000 + 1 = 0x10001.
        view.interactiveLogonId = kSessionLogonIdBase + sessionId;
    } else {
        view.consoleUser.clear();
        view.interactiveLogonId = kSystemLogonId;
    }
    view.computerName = ComputerName();
    view.readAt = std::chrono::steady_clock::now();
    view.valid = true;
}

Caller CallerIdentity::Resolve(std::uint32_t processId, std::uint32_t userId) {
    Caller caller;
    caller.processId = processId;
    caller.userId = userId;
    std::lock_guard lock(mutex_);
    RefreshView();
    const bool service =
        std::binary_search(view_.servicePids.begin(), view_.servicePids.end(), processId);
    caller.logonId = service ? kSystemLogonId : view_.interactiveLogonId;
    return caller;
}

void CallerIdentity::RefreshView() {
    // Also rereads the view before its first use, while `valid` is still false.
    if (!view_.valid || std::chrono::steady_clock::now() - view_.readAt > kViewLifetime)
        ReadView(view_);
}

bool CallerIdentity::LookupUser(std::uint64_t logonId, UserInformation& user) {
    std::lock_guard lock(mutex_);
    RefreshView();
    if (logonId == kSystemLogonId) {
        user = {u"NT AUTHORITY", view_.computerName, u"SYSTEM"};
        return true;
    }
    // A logon id that is not the console's current one, such as a session that has since logged
    // off, is unknown.
    if (view_.consoleUser.empty() || logonId != view_.interactiveLogonId) return false;
    user = {view_.computerName, view_.computerName, view_.consoleUser};
    return true;
}

}  // namespace kavflt
