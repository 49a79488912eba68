// The library's exported functions; each hands over to the part that does the work.
#include <string>

#include "Launcher.h"
#include "PipeClient.h"
#include "PipeServer.h"
#include "qor/pipes/QORNamedPipesClient.h"

#define PIPES_EXPORT __attribute__((visibility("default")))

using qorpipes::HRESULT;

namespace {

// Carries the caller's reply string through the untyped context pointer, so AppendChunk can reach
// it.
struct StringCollector {
    std::u16string* reply;
};

// Runs once per reply piece and appends that piece's `chars` units, so across the pieces the
// string builds up the whole reply.
void AppendChunk(const char16_t* chunk, std::uint32_t chars, void* context) {
    static_cast<StringCollector*>(context)->reply->append(chunk, chars);
}

// Counts UTF-16 units up to the first zero unit; `text` must be non-null and zero-terminated.
size_t WideLength(const char16_t* text) {
    size_t length = 0;
    while (text[length] != u'\0') ++length;
    return length;
}

}  // namespace

extern "C" {

PIPES_EXPORT HRESULT KavStartPipeServer(const char16_t* name, PipeRequestCallback callback,
                                        void* context) {
    if (name == nullptr || callback == nullptr) return qorpipes::kInvalidArgument;
    return qorpipes::PipeServer::Instance().Start(name, callback, context);
}

PIPES_EXPORT HRESULT KavStopPipeServer() {
    return qorpipes::PipeServer::Instance().Stop();
}

PIPES_EXPORT HRESULT KavSendPipeRequest2(const char16_t* pipe, const void* data,
                                         std::uint32_t bytes, PipeReplyCallback callback,
                                         void* context) {
    return qorpipes::SendRequest(pipe, data, bytes, callback, context);
}

PIPES_EXPORT HRESULT KavSendPipeRequest(const char16_t* pipe, const char16_t* text,
                                        PipeReplyCallback callback, void* context) {
    if (text == nullptr) return qorpipes::kInvalidArgument;
    // The byte count includes the terminator: for u"GET" it is (3 + 1) * 2 = 8 bytes.
    return KavSendPipeRequest2(pipe, text, static_cast<std::uint32_t>((WideLength(text) + 1) * 2),
                               callback, context);
}

PIPES_EXPORT HRESULT KavSendPipeRequest3(const char16_t* pipe, const void* data,
                                         std::uint32_t bytes, std::u16string& reply) {
    // Cleared first, so a reused string ends up holding only this reply.
    reply.clear();
    StringCollector collector{&reply};
    return KavSendPipeRequest2(pipe, data, bytes, &AppendChunk, &collector);
}

PIPES_EXPORT std::uint32_t RunTrustedProcessAndWaitForExitCode(char16_t* commandLine,
                                                               std::uint32_t timeoutMs) {
    // Uses the same 0xFFFFFFFF that RunTrusted returns when there is no exit code.
    if (commandLine == nullptr) return 0xFFFFFFFF;
    return qorpipes::RunTrusted(commandLine, timeoutMs);
}

PIPES_EXPORT bool KavGetPipeRequestPeer(std::uint32_t* processId, std::uint32_t* userId) {
    // Non-null only on the server thread while a request callback runs, because PeerScope sets it
    // and clears it around that call.
    const plat::pipe::Peer* peer = qorpipes::PipeServer::CurrentPeer();
    if (peer == nullptr) return false;
    // Either out pointer may be null to skip that value.
    if (processId) *processId = peer->processId;
    if (userId) *userId = peer->userId;
    return true;
}

}  // extern "C"
