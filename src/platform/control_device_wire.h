// The framing of the filter driver's control device socket (kavflt/control in the model),
// shared by the platform's client side and the driver. On connecting, the client reads one
// OpenReply: the status of its open (a second client is refused and the socket closed). Then
// each Request is answered by one Reply; closing the connection closes the device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace plat::device {

enum class Operation : std::uint32_t { Control = 1, Read = 2 };

inline constexpr std::uint32_t kMaxTransfer = 1u << 20;  // input or output bytes of one request

struct RequestHeader {
    std::uint32_t operation = 0;   // Operation
    std::uint32_t code = 0;        // control code (Control only)
    std::uint32_t inputSize = 0;   // bytes that follow the header
    std::uint32_t outputSize = 0;  // room the caller has for the answer
};
static_assert(sizeof(RequestHeader) == 16);

struct ReplyHeader {
    std::uint32_t status = 0;      // NTSTATUS
    std::uint32_t outputSize = 0;  // bytes that follow the header (never above the room asked)
};
static_assert(sizeof(ReplyHeader) == 8);

// The control device's socket in the model.
std::filesystem::path ControlSocketPath();

}  // namespace plat::device
