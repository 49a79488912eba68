// The client side of a fuzz target that feeds a server over a stream socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_support {

// Sends the stream while taking the replies as they come, so that neither side waits on a full
// socket; then closes the sending side and takes the rest until the server closes.
std::vector<std::uint8_t> Exchange(int fd, const std::uint8_t* data, std::size_t size);

}  // namespace fuzz_support
