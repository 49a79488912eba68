// The process's one pipe server: a thread that serves two instances of one pipe, one request
// at a time, through the request callback. It never waits on one client: requests and replies
// move as far as each client lets them, and a client past its deadline loses its instance.
#pragma once

#include <array>
#include <chrono>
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
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kInstances = 2;
    // A client has this long to send a whole request, and again to take a whole reply, from
    // the moment its instance waits for it: one that trickles, stalls or idles gives up its
    // instance, so two such clients cannot keep every other client out for long.
    static constexpr std::chrono::milliseconds kClientDeadline{10000};

    struct PipeInstance {
        plat::pipe::Connection connection;
        std::vector<std::uint8_t> request;
        Clock::time_point deadline;
    };

    void Run();
    // Takes in what has arrived of the instance's request, without waiting; a whole one is
    // answered. The connection is closed when any of it fails or the request is too long.
    void Receive(PipeInstance& instance);
    void Answer(PipeInstance& instance);
    void Queue(PipeInstance& instance, HRESULT result, plat::memory::HGLOBAL block,
               std::uint32_t bytes);
    // Sends what the client takes now of its reply; once it is all sent the instance waits
    // for the client's next request.
    void Flush(PipeInstance& instance);
    // Milliseconds until the earliest deadline of a connected client; -1 when none is.
    int MillisecondsToNextDeadline() const;
    void CloseLateClients();

    std::u16string path_;
    bool servesEveryone_ = false;
    PipeRequestCallback callback_ = nullptr;
    void* context_ = nullptr;
    std::array<PipeInstance, kInstances> instances_;
    plat::sync::Event stop_{true, false};
    std::thread thread_;
};

}  // namespace qorpipes
