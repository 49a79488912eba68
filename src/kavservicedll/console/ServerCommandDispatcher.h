// The service's answer to each request on its pipe "service": one command of a fixed table
// picked by the request's key, run, and its reply text handed back to the pipe library.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kavservicedll/console/CommandKey.h"
#include "platform/global_memory.h"

class ServerCommandDispatcher {
public:
    static ServerCommandDispatcher& Instance();

    // The pipe library's request callback (context unused): the reply text with its
    // terminator in a zero-filled block; 0, or the HRESULT of a block that cannot be had.
    static std::int32_t RequestCallback(const void* request, plat::memory::HGLOBAL* reply,
                                        std::uint32_t* replyBytes, void* context);

    // Who sent a request, as the pipe saw it.
    struct Caller {
        std::uint32_t processId = 0;
        std::uint32_t userId = 0;
    };

    // The reply to one request text from `caller`. The workstation's administrators may ask
    // anything; other accounts only what a user's own programs ask (the companion's reports,
    // an offline password, trust for a program they started through the launcher).
    std::u16string ExecuteCommand(std::u16string_view request, const Caller& caller);

private:
    using Handler = std::u16string (*)(std::u16string_view request);
    enum class Who { Administrators, Anyone };
    struct Command {
        Handler handler;
        Who who;
    };

    ServerCommandDispatcher();
    // Whether a caller who is not an administrator may have this request answered.
    static bool UserMayAsk(const Command& command, std::u16string_view request,
                           const Caller& caller);

    std::map<std::u16string, Command, CommandKeyLess> commands_;
};
