// The process's one pipe server: a thread that serves two instances of one pipe, one request
// at a time, through the request callback.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "platform/sync.h"
#include "qor/pipes/QORNamedPipesClient.h"

namespace qorpipes {

class PipeServer {
public:
    static PipeServer& Instance();
    PipeServer() = default;
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    HRESULT Start(std::u16string_view name, PipeRequestCallback callback, void* context);
    // 1 when no server runs.
    HRESULT Stop();

    // The sender of the request whose callback runs on this thread, or null.
    static const plat::pipe::Peer* CurrentPeer();

private:
    static constexpr size_t kInstances = 2;
    // A stalled client gives up its instance after this long without progress.
    static constexpr plat::DWORD kIoTimeoutMs = 5000;

    struct PipeInstance {
        plat::pipe::Connection connection;
        std::vector<std::uint8_t> request;
    };

    void Run();
    // Reads one whole request of the instance's client, calls back and writes the reply; the
    // connection is closed when any of it fails or the request is too long.
    void Serve(PipeInstance& instance);
    void Reply(PipeInstance& instance, HRESULT result, plat::memory::HGLOBAL block,
               std::uint32_t bytes);

    std::u16string path_;
    bool servesEveryone_ = false;
    PipeRequestCallback callback_ = nullptr;
    void* context_ = nullptr;
    std::array<PipeInstance, kInstances> instances_;
    plat::sync::Event stop_{true, false};
    std::thread thread_;
    std::array<std::uint8_t, kServerReadBytes + 2> readBuffer_{};
};

}  // namespace qorpipes
