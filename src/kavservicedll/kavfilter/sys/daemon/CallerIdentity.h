// Who a file request comes from, in the driver's terms: the logon session a process acts for
// and the user information of a logon session.
//
// Every process of the workstation model runs as root on this host, so the host's user id
// says nothing about the Windows user. The model's rule for tokens stands in for it: the
// service processes the model's service manager started run as the local system (logon id
// 0x3E7); every other process acts for the user logged on to the console session (logon id
// 0x10000 + the session id), or for the local system when nobody is logged on.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kavservicedll/kavfilter/sys/Driver.h"
#include "kavservicedll/kavfilter/sys/FileRequests.h"

namespace kavflt {

inline constexpr std::uint64_t kSystemLogonId = 0x3E7;
inline constexpr std::uint64_t kSessionLogonIdBase = 0x10000;

class CallerIdentity {
public:
    // Called on every open: answers from a view of the model at most a second old, so that
    // opens do not each read the database.
    Caller Resolve(std::uint32_t processId, std::uint32_t userId);
    // The user of a logon id, from the same view: a record is made at every cleanup of a traced
    // file, and reading the model for each would cost more than the file operation itself.
    // False when no such logon session exists.
    bool LookupUser(std::uint64_t logonId, UserInformation& user);

private:
    struct View {
        std::vector<std::uint32_t> servicePids;
        std::uint64_t interactiveLogonId = kSystemLogonId;
        std::u16string computerName;
        std::u16string consoleUser;  // empty when nobody is logged on to the console
        std::chrono::steady_clock::time_point readAt{};
        bool valid = false;
    };
    static void ReadView(View& view);
    void RefreshView();  // under mutex_

    std::mutex mutex_;
    View view_;
};

}  // namespace kavflt
