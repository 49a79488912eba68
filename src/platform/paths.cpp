/*
 * ToHost strips an NT prefix and resolves the drive through its link in dosdevices, with Z: as the
 * host root. It then walks the rest one component at a time, matching each against what exists.
 * ToWindows picks the mapped drive whose canonical root is the longest prefix of the path, and
 * falls back to Z:. FileName and Folder split on the last backslash.
 */
#include "platform/paths.h"

#include <system_error>

#include "platform/model/model.h"
#include "platform/text.h"

namespace plat::paths {

namespace fs = std::filesystem;

namespace {

// Only one prefix is removed.
std::u16string_view StripPrefix(std::u16string_view path) {
    for (std::u16string_view prefix : {u"\\\\?\\", u"\\??\\"}) {
        if (path.substr(0, prefix.size()) == prefix) return path.substr(prefix.size());
    }
    return path;
}

bool IsDriveLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The component of `dir` that equals `name` without regard to case, or `name` itself.
std::string MatchComponent(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    // An exact entry, even a dangling link, is used as-is without scanning the folder.
    if (fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found) return name;
    const std::u16string wanted = text::FoldCase(text::ToUtf16(name));
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string candidate = it->path().filename().string();
        if (text::FoldCase(text::ToUtf16(candidate)) == wanted) return candidate;
    }
    // With no match, or an unreadable folder, the name is kept, so the result may name something
    // that does not exist yet.
    return name;
}

}  // namespace

std::optional<fs::path> ToHost(std::u16string_view windowsPath) {
    std::u16string_view path = StripPrefix(windowsPath);
    if (path.size() < 2 || !IsDriveLetter(path[0]) || path[1] != u':') return std::nullopt;
    if (path.size() > 2 && path[2] != u'\\' && path[2] != u'/') return std::nullopt;
    // OR-ing 0x20 lowercases an ASCII letter, so 'E' becomes 'e', to match link names such as
    // "e:".
    const char letter = static_cast<char>(path[0] | 0x20);
    fs::path host;
    if (letter == 'z') {
        host = "/";
    } else {
        const fs::path link = model::DosDevices() / std::string{letter, ':'};
        std::error_code ec;
        host = fs::canonical(link, ec);
        if (ec) return std::nullopt;
    }
    // This skips "X:\". For "C:" or "C:\" the rest is empty and the result is the drive's root.
    const std::string rest = text::ToUtf8(path.size() > 3 ? path.substr(3) : std::u16string_view());
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find_first_of("\\/", start);
        if (end == std::string::npos) end = rest.size();
        const std::string component = rest.substr(start, end - start);
        if (component == "..") {
            // ".." stops at "/", which has no relative path.
            if (host.has_relative_path()) host = host.parent_path();
        } else if (!component.empty() && component != ".") {
            host /= MatchComponent(host, component);
        }
        start = end + 1;
    }
    return host;
}

std::u16string ToWindows(const fs::path& hostPath) {
    std::error_code ec;
    fs::path absolute = fs::weakly_canonical(hostPath, ec);
    if (ec) absolute = fs::absolute(hostPath, ec).lexically_normal();
    const std::string full = absolute.string();

    std::string bestRoot;
    char bestLetter = 0;
    for (fs::directory_iterator it(model::DosDevices(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Z: maps to "/", which would prefix every path, so it is left to the fallback below.
        if (name.size() != 2 || name[1] != ':' || name[0] == 'z') continue;
        std::error_code resolveError;
        const std::string root = fs::canonical(it->path(), resolveError).string();
        // Only strictly longer roots replace the best so far, so the longest match wins. For
        // example, with roots /mnt and /mnt/usb, the path /mnt/usb/a picks /mnt/usb.
        if (resolveError || root.size() <= bestRoot.size()) continue;
        // The '/' check keeps /mnt/usb2 from matching the root /mnt/usb.
        if (full == root || (full.compare(0, root.size(), root) == 0 && full[root.size()] == '/')) {
            bestRoot = root;
            bestLetter = name[0];
        }
    }
    std::string rest;
    std::u16string result;
    if (bestLetter) {
        // A lowercase link name becomes an uppercase letter: 'e' - 'a' + 'A' gives 'E'.
        result = {static_cast<char16_t>(bestLetter - 'a' + 'A'), u':'};
        rest = full.substr(bestRoot.size());
    } else {
        result = u"Z:";
        rest = full;
    }
    for (char& c : rest) {
        if (c == '/') c = '\\';
    }
    // A path equal to a drive's root gives "E:\".
    if (rest.empty()) rest.push_back('\\');
    return result + text::ToUtf16(rest);
}

std::u16string_view FileName(std::u16string_view windowsPath) {
    const size_t slash = windowsPath.rfind(u'\\');
    return slash == std::u16string_view::npos ? windowsPath : windowsPath.substr(slash + 1);
}

// The trailing backslash is kept, so "C:\dir\a.txt" gives "C:\dir\".
std::u16string_view Folder(std::u16string_view windowsPath) {
    const size_t slash = windowsPath.rfind(u'\\');
    return slash == std::u16string_view::npos ? std::u16string_view()
                                              : windowsPath.substr(0, slash + 1);
}

}  // namespace plat::paths
