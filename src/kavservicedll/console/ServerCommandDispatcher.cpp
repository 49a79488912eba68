#include "kavservicedll/console/ServerCommandDispatcher.h"

#include <cstring>

#include "kavservicedll/core/Logger.h"
#include "platform/win_types.h"

namespace {

constexpr std::u16string_view kNotImplemented = u"ERROR: CMD NOT IMPLEMENTED";
constexpr std::u16string_view kAgentPrefix = u"\nappName: ";

// The request as text: up to its terminator, which the pipe library always places after the
// received bytes.
std::u16string_view RequestText(const void* request) {
    const auto* text = static_cast<const char16_t*>(request);
    size_t length = 0;
    while (text[length] != u'\0') ++length;
    return {text, length};
}

}  // namespace

ServerCommandDispatcher& ServerCommandDispatcher::Instance() {
    static ServerCommandDispatcher dispatcher;
    return dispatcher;
}

ServerCommandDispatcher::ServerCommandDispatcher() = default;

std::int32_t ServerCommandDispatcher::RequestCallback(const void* request,
                                                      plat::memory::HGLOBAL* reply,
                                                      std::uint32_t* replyBytes, void*) {
    *reply = nullptr;
    *replyBytes = 0;
    const std::u16string text = Instance().ExecuteCommand(RequestText(request));
    const size_t bytes = (text.size() + 1) * sizeof(char16_t);
    plat::memory::HGLOBAL block =
        plat::memory::GlobalAlloc(plat::memory::GMEM_MOVEABLE | plat::memory::GMEM_ZEROINIT, bytes);
    void* data = block ? plat::memory::GlobalLock(block) : nullptr;
    if (data == nullptr) {
        if (block) plat::memory::GlobalFree(block);
        return static_cast<std::int32_t>(0x80070000u | plat::ERROR_NOT_ENOUGH_MEMORY);
    }
    std::memcpy(data, text.c_str(), bytes);
    plat::memory::GlobalUnlock(block);
    *reply = block;
    *replyBytes = static_cast<std::uint32_t>(bytes);
    return 0;
}

std::u16string ServerCommandDispatcher::ExecuteCommand(std::u16string_view request) {
    if (request.starts_with(kAgentPrefix)) {
        const std::u16string_view agent = request.substr(kAgentPrefix.size());
        if (agent.starts_with(u"QORCbAgent") || agent.starts_with(u"QORMailAgent"))
            return std::u16string(kNotImplemented);
    }
    KLOG_WARN("request: %ws", request);
    const auto command = commands_.find(request);
    if (command == commands_.end()) return std::u16string(kNotImplemented);
    std::u16string reply = command->second(request);
    KLOG_WARN("reply: %ws", reply);
    return reply;
}
