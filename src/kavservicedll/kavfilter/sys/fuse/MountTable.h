// What the kernel has mounted, as /proc/self/mountinfo lists it.
#pragma once

#include <string>
#include <vector>

namespace kavflt {

// The file-system types mounted at exactly `path` (absolute), bottom first; empty when nothing
// is mounted there.
std::vector<std::string> MountTypesAt(const std::string& path);

}  // namespace kavflt
