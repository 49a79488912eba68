// The process a thread belongs to. FUSE names the caller of a request by the calling thread's
// id; the process id of that thread is its thread group's id.
#pragma once

#include <cstdint>

namespace kavflt {

// The thread group (process) id of thread `threadId`, from /proc/<tid>/status. False when it
// cannot be read: the thread has ended, or /proc cannot be opened (out of descriptors).
bool ThreadGroupOf(std::uint32_t threadId, std::uint32_t& processId);

}  // namespace kavflt
