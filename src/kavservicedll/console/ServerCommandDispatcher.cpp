/*
 * Answers each request that arrives on the service's pipe. RequestCallback learns the peer's
 * process and user from the pipe, hands the request text to the singleton's ExecuteCommand, and
 * copies the reply text with its terminator into a movable, zero-filled global block for the pipe
 * library. ExecuteCommand sends agent-prefixed requests of one agent to their own handler and
 * looks every other request up in the command table built by the constructor. It runs the entry's
 * handler only for an administrator account or when UserMayAsk allows it. Refusals and unknown
 * commands get fixed error texts rather than a failure code.
 */
#include "kavservicedll/console/ServerCommandDispatcher.h"

#include <cstring>

#include "kavservicedll/console/CommandText.h"
#include "kavservicedll/console/ConsoleCommands.h"
#include "kavservicedll/core/Logger.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/win_types.h"
#include "qor/pipes/QORNamedPipesClient.h"

using namespace console_commands;

namespace {

// Reply to a request that no table entry or agent route knows, and to the two agents that have no
// handler.
constexpr std::u16string_view kNotImplemented = u"ERROR: CMD NOT IMPLEMENTED";
constexpr std::u16string_view kAccessDenied = u"ERROR:ACCESS DENIED";
// Requests beginning with this leader name the agent that sends them, and the text after it picks
// the route.
constexpr std::u16string_view kAgentPrefix = u"\nappName: ";

// The request as text: up to its terminator, which the pipe library always places after the
// received bytes.
std::u16string_view RequestText(const void* request) {
    // The request is read as UTF-16 units, not bytes; the view points into the library's buffer
    // and is valid only as long as that buffer.
    const auto* text = static_cast<const char16_t*>(request);
    size_t length = 0;
    while (text[length] != u'\0') ++length;
    return {text, length};
}

}  // namespace

ServerCommandDispatcher& ServerCommandDispatcher::Instance() {
    // Built on first use; C++ runs that construction once, even with callbacks on several threads.
    static ServerCommandDispatcher dispatcher;
    return dispatcher;
}

ServerCommandDispatcher::ServerCommandDispatcher() {
    using enum Who;
    // Each entry pairs a handler with who may ask for it; only PUT:TRUSTED and PUT:OTP are open to
    // any account. Lookups go through CommandKeyLess rather than plain equality, because requests
    // are looked up whole, arguments included.
    commands_ = {
        {u"GET:LOG:*", {&GetLog, Administrators}},
        {u"GET:CLEARLOG", {&ClearLog, Administrators}},
        {u"PUT:ENABLE:*", {&EnableDevice, Administrators}},
        {u"PUT:DISABLE:*", {&DisableDevice, Administrators}},
        {u"PUT:DESCRIPTION:*", {&SetDescription, Administrators}},
        {u"PUT:DELETE:*", {&DeleteDevice, Administrators}},
        {u"PUT:FILETRACING:*", {&SetFileTracing, Administrators}},
        {u"GET:FILETRACING", {&GetFileTracing, Administrators}},
        {u"GET:LAST10DEVICES", {&LastTenDevices, Administrators}},
        {u"GET:MOST10DEVICES:*", {&MostTenDevices, Administrators}},
        {u"GET:LAST10FILES", {&LastTenFiles, Administrators}},
        {u"GET:MOST10FILES:*", {&MostTenFiles, Administrators}},
        {u"GET:LISTALL", {&ListAll, Administrators}},
        {u"GET:SYSTEMINFO", {&SystemInfo, Administrators}},
        {u"PUT:TRUSTED:*", {&PutTrusted, Anyone}},
        {u"PUT:OTP:*", {&PutOtp, Anyone}},
        {u"PUT:RIGHTS:*", {&PutRights, Administrators}},
        {u"GET:RIGHTS:*", {&GetRights, Administrators}},
        {u"PUT:TESTMAIL", {&TestMail, Administrators}},
        {u"GET:SETTING", {&GetSetting, Administrators}},
        {u"PUT:SETTING", {&PutSetting, Administrators}},
        {u"REMOVE:SETTING", {&RemoveSetting, Administrators}},
        {u"HAS:SETTING", {&HasSetting, Administrators}},
    };
}

std::int32_t ServerCommandDispatcher::RequestCallback(const void* request,
                                                      plat::memory::HGLOBAL* reply,
                                                      std::uint32_t* replyBytes, void*) {
    *reply = nullptr;
    *replyBytes = 0;
    // Both ids start at 0; when the peer query fails, only userId is overwritten.
    Caller caller;
    // Outside a callback of the pipe library nobody is known, and nobody known is no
    // administrator: uid 0 is only taken from the pipe.
    if (!KavGetPipeRequestPeer(&caller.processId, &caller.userId)) caller.userId = 0xFFFFFFFF;
    const std::u16string text = Instance().ExecuteCommand(RequestText(request), caller);
    // The terminator is copied too: a reply "1" takes (1 + 1) * 2 = 4 bytes, and replyBytes
    // reports all four.
    const size_t bytes = (text.size() + 1) * sizeof(char16_t);
    plat::memory::HGLOBAL block =
        plat::memory::GlobalAlloc(plat::memory::GMEM_MOVEABLE | plat::memory::GMEM_ZEROINIT, bytes);
    void* data = block ? plat::memory::GlobalLock(block) : nullptr;
    if (data == nullptr) {
        if (block) plat::memory::GlobalFree(block);
        // A block that cannot be allocated or locked is released and reported as the Win32
        // out-of-memory code in HRESULT form (facility 7, failure bit set); reply stays null and
        // replyBytes stays 0.
        return static_cast<std::int32_t>(0x80070000u | plat::ERROR_NOT_ENOUGH_MEMORY);
    }
    std::memcpy(data, text.c_str(), bytes);
    plat::memory::GlobalUnlock(block);
    *reply = block;
    *replyBytes = static_cast<std::uint32_t>(bytes);
    // On success the block is handed over, unlocked, through reply.
    return 0;
}

bool ServerCommandDispatcher::UserMayAsk(const Command& command, std::u16string_view request,
                                         const Caller& caller) {
    // Entries for administrators are never open to others, whatever the request.
    if (command.who == Who::Administrators) return false;
    // Every other open entry (here PUT:OTP) needs no further check.
    if (command.handler != &PutTrusted) return true;
    // Trust only for a program of the caller's own account that the caller itself started (the
    // launcher starts it suspended and asks before it runs).
    const std::uint32_t processId =
        command_text::ReadUnsigned(command_text::AfterKey(request, u"PUT:TRUSTED"));
    // Fails for process id 0, for a process whose origin cannot be read, and for a process owned
    // by another account or started by another process.
    plat::process::Origin origin;
    return processId != 0 && plat::process::OriginOf(processId, origin) &&
           origin.userId == caller.userId && origin.parentProcessId == caller.processId;
}

std::u16string ServerCommandDispatcher::ExecuteCommand(std::u16string_view request,
                                                       const Caller& caller) {
    // Agent requests are routed before the log line, the table and the access check; an agent name
    // other than the three below falls through to the table like any other request.
    if (request.starts_with(kAgentPrefix)) {
        const std::u16string_view agent = request.substr(kAgentPrefix.size());
        if (agent.starts_with(u"Vaultane2")) return ExecuteVaultane2Command(request);
        if (agent.starts_with(u"QORCbAgent") || agent.starts_with(u"QORMailAgent"))
            return std::u16string(kNotImplemented);
    }
    KLOG_WARN("request: %ws", request);
    // A found entry is run with the whole request, arguments included, because its handler reads
    // them itself.
    const auto command = commands_.find(request);
    if (command == commands_.end()) return std::u16string(kNotImplemented);
    // An administrator account skips UserMayAsk entirely; the uid 0xFFFFFFFF of an unknown peer is
    // passed on as it stands.
    if (!plat::security::IsAdministratorAccount(caller.userId) &&
        !UserMayAsk(command->second, request, caller)) {
        KLOG_WARN("Refused: process %u of user %u is no administrator and may not ask '%ws'.",
                  caller.processId, caller.userId, command->first);
        return std::u16string(kAccessDenied);
    }
    std::u16string reply = command->second.handler(request);
    KLOG_WARN("reply: %ws", reply);
    return reply;
}
