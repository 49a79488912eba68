#include "PipeClient.h"

#include <array>
#include <string>
#include <string_view>

#include "PipePath.h"
#include "ReplyResult.h"
#include "platform/pipe.h"

namespace qorpipes {

HRESULT SendRequest(const char16_t* pipe, const void* data, std::uint32_t bytes,
                    PipeReplyCallback callback, void* context) {
    if (pipe == nullptr || (data == nullptr && bytes > 0)) return kInvalidArgument;
    std::u16string path;
    if (const HRESULT result = ClientPipePath(pipe, path); result != kOk) return result;

    // Waits while both instances of the server are taken; a pipe nobody serves fails at once.
    plat::pipe::Connection connection;
    if (const plat::WinError e = plat::pipe::Open(path, connection)) return FromWin32(e);
    if (const plat::WinError e = connection.WriteMessage(data, bytes)) return FromWin32(e);

    // A piece fills at most kClientReadBytes; one more character holds its terminator.
    std::array<char16_t, kClientReadBytes / 2 + 1> buffer{};
    std::uint64_t total = 0;
    std::u16string_view lastPiece;
    while (true) {
        plat::DWORD read = 0;
        const plat::WinError e = connection.ReadMessage(buffer.data(), kClientReadBytes, read);
        total += read;
        if (e != plat::ERROR_SUCCESS && e != plat::ERROR_MORE_DATA) break;
        buffer[read / 2] = u'\0';
        lastPiece = std::u16string_view(buffer.data());
        if (callback) callback(buffer.data(), read / 2, context);
        if (e == plat::ERROR_SUCCESS) break;
    }
    return static_cast<HRESULT>(ReplyResult(lastPiece, total));
}

}  // namespace qorpipes
