// The service's answer to each request on its pipe "service": one command of a fixed table
// picked by the request's key, run, and its reply text handed back to the pipe library.
#pragma once

#include <cstdint>
#include <functional>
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

    // The reply to one request text.
    std::u16string ExecuteCommand(std::u16string_view request);

private:
    using Handler = std::function<std::u16string(std::u16string_view request)>;

    ServerCommandDispatcher();
    std::map<std::u16string, Handler, CommandKeyLess> commands_;
};
