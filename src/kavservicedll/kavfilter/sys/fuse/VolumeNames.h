// Names as the filter sees them: the path from the volume root with backslashes ("\dir\a.txt",
// the root itself "\"). They are read back from the backing object's descriptor each time, so
// a file renamed since it was looked up is named by its current path.
#pragma once

#include <string>
#include <string_view>

namespace kavflt {

// `backingRoot` is the canonical path of the backing folder, without a trailing slash.
// `fd` refers to an object inside it (usually O_PATH); `child`, when given, is a name in that
// directory. An object no longer reachable inside the backing folder is named by `child` alone.
std::u16string VolumeNameOf(std::string_view backingRoot, int fd, std::string_view child = {});

}  // namespace kavflt
