#include "kavservicedll/kavfilter/sys/fuse/VolumeNames.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>

#include "platform/text.h"

namespace kavflt {
namespace {

// "dir/a.txt" -> "\dir\a.txt"
std::u16string VolumeNameOfRelative(std::string_view relative) {
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    std::u16string name = u"\\" + plat::text::ToUtf16(relative);
    for (char16_t& c : name) {
        if (c == u'/') c = u'\\';
    }
    return name;
}

}  // namespace

std::u16string VolumeNameOf(std::string_view backingRoot, int fd, std::string_view child) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = readlink(link, target, sizeof target);
    std::string_view path;
    if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
        path = std::string_view(target, static_cast<std::size_t>(length));
    }

    std::string relative;
    if (path.size() >= backingRoot.size() && path.substr(0, backingRoot.size()) == backingRoot &&
        (path.size() == backingRoot.size() || path[backingRoot.size()] == '/')) {
        relative = path.substr(backingRoot.size());
    }
    // A directory removed or moved out of the volume still holds its children's descriptors;
    // its path no longer says where they are, so only the last name is known.
    if (!child.empty()) {
        if (!relative.empty() && relative.back() != '/') relative.push_back('/');
        relative.append(child);
    }
    return VolumeNameOfRelative(relative);
}

}  // namespace kavflt
