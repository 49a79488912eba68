/*
 * Finds the process of a thread from the Tgid line of /proc/<tid>/status, with one descriptor
 * opened and closed on each call.
 */
#include "kavservicedll/kavfilter/sys/fuse/ThreadGroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

namespace kavflt {

bool ThreadGroupOf(std::uint32_t threadId, std::uint32_t& processId) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%u/status", threadId);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // "Tgid:" is the fourth line, well inside the first read.
    char text[512];
    const ssize_t length = ::read(fd, text, sizeof text);
    ::close(fd);
    if (length <= 0) return false;
    const std::string_view status(text, static_cast<std::size_t>(length));
    constexpr std::string_view kField = "\nTgid:";
    std::size_t at = status.find(kField);
    if (at == std::string_view::npos) return false;
    at = status.find_first_not_of(" \t", at + kField.size());
    if (at == std::string_view::npos) return false;
    const char* end = status.data() + status.size();
    // The leading newline keeps the match to a line that starts with Tgid. from_chars stops at the
    // newline after the digits, and no digits, or a value too large for 32 bits, gives false.
    return std::from_chars(status.data() + at, end, processId).ec == std::errc();
}

}  // namespace kavflt
