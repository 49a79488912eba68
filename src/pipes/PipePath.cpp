/*
 * Turns a logical name into a pipe path with the session number in hex, cut to a capacity. A
 * client may pass a full path instead.
 */
#include "PipePath.h"

#include <cstdio>

#include "platform/session.h"
#include "platform/text.h"

namespace qorpipes {

HRESULT BuildPipePath(std::u16string_view name, size_t capacity, std::u16string& path) {
    const std::uint32_t session = name == u"service" ? 0 : plat::session::ActiveConsoleSessionId();
    char suffix[32];
    // The session is written in uppercase hex, so session 10 gives ".A.4F78".
    std::snprintf(suffix, sizeof suffix, ".%X.4F78", session);
    path = u"\\\\.\\pipe\\kav." + std::u16string(name) + plat::text::ToUtf16(suffix);
    if (capacity == 0) return kPathTooLong;
    if (path.size() > capacity - 1) path.resize(capacity - 1);
    return kOk;
}

HRESULT ClientPipePath(std::u16string_view pipe, std::u16string& path) {
    if (pipe.starts_with(u"\\\\")) {
        // A full path is cut to 160 characters; a built path is cut to 159.
        path = pipe.substr(0, kClientPathChars);
        return kOk;
    }
    return BuildPipePath(pipe, kClientPathChars, path);
}

}  // namespace qorpipes
