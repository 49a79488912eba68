// The pipe library's exports: short UTF-16 requests and their replies between the product's
// processes over named pipes. One server per process under a logical name ("service",
// "notifier", "settings-console"); any process can send to any name.
#pragma once

#include <cstdint>
#include <string>

#include "platform/global_memory.h"

namespace qorpipes {

using HRESULT = std::int32_t;

inline constexpr HRESULT kOk = 0;
inline constexpr HRESULT kFalse = 1;
inline constexpr HRESULT kAlreadyRunning = static_cast<HRESULT>(0x80070420);
inline constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT kPathTooLong = static_cast<HRESULT>(0x8007006F);

// A Windows error e as an HRESULT: 0x80070000 | (e & 0xFFFF); 0 and negative values unchanged.
constexpr HRESULT FromWin32(std::uint32_t error) {
    const auto value = static_cast<HRESULT>(error);
    return value <= 0 ? value : static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

// The largest request a server takes; a longer one ends its connection.
inline constexpr std::uint32_t kMaxRequestBytes = 0x1000000;
// How much of a request or reply one read takes.
inline constexpr std::uint32_t kServerReadBytes = 8190;
inline constexpr std::uint32_t kClientReadBytes = 8192;

}  // namespace qorpipes

// Called once per request on the server's one thread. `request` holds the received bytes
// followed by two zero bytes. The callback may leave a block in *reply (null on entry) with
// *replyBytes of it to send; the library frees it. Without one the library answers
// "OK:%08X" or "FAILED:%08X" from the result.
using PipeRequestCallback = qorpipes::HRESULT (*)(const void* request, plat::memory::HGLOBAL* reply,
                                                  std::uint32_t* replyBytes, void* context);
// One received piece of a reply, NUL-terminated; `chars` is the piece's bytes / 2.
using PipeReplyCallback = void (*)(const char16_t* chunk, std::uint32_t chars, void* context);

extern "C" {
qorpipes::HRESULT KavStartPipeServer(const char16_t* name, PipeRequestCallback callback,
                                     void* context);
qorpipes::HRESULT KavStopPipeServer();
qorpipes::HRESULT KavSendPipeRequest(const char16_t* pipe, const char16_t* text,
                                     PipeReplyCallback callback, void* context);
qorpipes::HRESULT KavSendPipeRequest2(const char16_t* pipe, const void* data, std::uint32_t bytes,
                                      PipeReplyCallback callback, void* context);
qorpipes::HRESULT KavSendPipeRequest3(const char16_t* pipe, const void* data, std::uint32_t bytes,
                                      std::u16string& reply);
std::uint32_t RunTrustedProcessAndWaitForExitCode(char16_t* commandLine, std::uint32_t timeoutMs);
// Who sent the request being handled: the sender's process id and host user id, as the kernel
// saw them when it connected. Only a request callback, while it runs, gets an answer (true).
bool KavGetPipeRequestPeer(std::uint32_t* processId, std::uint32_t* userId);
}
