/*
 * Reads and rewrites Windows-style initialisation files kept on the model's drives. A drive-letter
 * path is first split into the host folder of its drive root and the names below it. The folders
 * are then opened one at a time with openat and O_NOFOLLOW, starting from that root, so no link
 * below the root is followed. Reading looks for the first "[section]" header that matches and
 * returns the first matching key=value line under it. Writing reads the whole file, replaces or
 * inserts a single line in memory, then truncates the file and writes every line back with CRLF
 * endings.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace plat::profile {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;
// Includes '\r' so that a stray carriage return left inside a line counts as blank when names and
// values are trimmed.
constexpr std::string_view kBlanks = " \t\r";
// An initialisation file is a few lines; a bigger one is not read.
constexpr off_t kMaxFileSize = 1 << 20;

// Returns an empty view when the text holds only blanks; otherwise returns the span from the first
// to the last non-blank character, e.g. "  a b \t" gives "a b".
std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The drive root's host path and the components below it; none for a path that is not a
// drive-letter path or that climbs with "..".
struct SplitPath {
    std::string root;
    std::vector<std::string> folders;
    std::string file;
};

// Needs at least "X:" plus a separator plus one more character; ToHost decides whether the drive
// exists. Either slash separates, and empty and "." components are dropped, so "C:\a\.\\b.ini"
// gives folders {"a"} and file "b.ini". The loop runs while start <= size, so the text after the
// last separator is also taken. A trailing separator only adds an empty component, so in "C:\a\b\"
// the name "b" becomes the file.
std::optional<SplitPath> Split(std::u16string_view path) {
    if (path.size() < 4 || path[1] != u':' || (path[2] != u'\\' && path[2] != u'/'))
        return std::nullopt;
    const auto root = paths::ToHost(path.substr(0, 3));
    if (!root) return std::nullopt;
    SplitPath split{root->string(), {}, {}};
    const std::string rest = text::ToUtf8(path.substr(3));
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find_first_of("\\/", start);
        if (end == std::string::npos) end = rest.size();
        const std::string component = rest.substr(start, end - start);
        if (component == "..") return std::nullopt;
        if (!component.empty() && component != ".") split.folders.push_back(component);
        start = end + 1;
    }
    if (split.folders.empty()) return std::nullopt;
    split.file = split.folders.back();
    split.folders.pop_back();
    return split;
}

// The folder holding the file, reached without following a link below the root.
UniqueFd OpenFolder(const SplitPath& split, bool create) {
    // The root itself is opened without O_NOFOLLOW. Each name below it is opened with O_NOFOLLOW,
    // so a link or a non-folder there fails with ELOOP or ENOTDIR and the descriptor goes
    // negative.
    UniqueFd folder(::open(split.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : split.folders) {
        // Once a step has failed, the walk stops and the negative descriptor is handed back, so
        // callers only test get() < 0.
        if (folder.get() < 0) return folder;
        int next =
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Only a name that does not exist at all is created, and only when `create` is set. An
        // existing file or link of that name is never replaced. If mkdirat fails, next stays
        // negative and the walk ends at the next turn.
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(folder.get(), name.c_str(), kFolderMode) == 0) {
                next = ::openat(folder.get(), name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (next >= 0) ::fchmod(next, kFolderMode);  // whatever the umask took away
            }
        }
        folder.reset(next);
    }
    return folder;
}

// Refuses anything that is not a regular file, such as a FIFO or a device, and anything larger
// than 1 MiB. Otherwise it reads from the current offset to end of file, retrying reads that a
// signal interrupted.
std::optional<std::string> ReadAll(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize)
        return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return content;
        content.append(buffer, static_cast<size_t>(got));
    }
}

// Every failure gives none: a bad path, a missing or linked folder, a missing or linked file, or
// an unreadable file. GetPrivateProfileString treats all of these like a missing file.
std::optional<std::string> ReadFile(std::u16string_view path) {
    const auto split = Split(path);
    if (!split) return std::nullopt;
    const UniqueFd folder = OpenFolder(*split, false);
    if (folder.get() < 0) return std::nullopt;
    const UniqueFd file(
        ::openat(folder.get(), split->file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    return ReadAll(file.get());
}

// Splits on '\n' and drops one '\r' at the end of each line, so LF files and CRLF files give the
// same lines. A final newline adds no empty last line, but blank lines in the middle are kept:
// "a\r\n\r\nb" gives {"a", "", "b"}. Empty content gives no lines.
std::vector<std::string> Lines(std::string_view content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string line(content.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The section a "[name]" line opens; none for another line.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    // A header only needs '[' first and a ']' somewhere after it; text after the ']' is ignored.
    // So " [ Main ] ;x" names "Main", and "[]" names the empty section.
    if (line.size() < 2 || line.front() != '[') return std::nullopt;
    const size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return Trim(line.substr(1, close - 1));
}

// Whether a line sets `key`; its value then.
std::optional<std::string_view> KeyValue(std::string_view line, std::string_view key) {
    // The line is split at its first '=', so a value may itself contain '='. A line without '='
    // never sets a key, and neither does a comment line such as "; x=1", because its trimmed key
    // is "; x". A pair of matching quotes is stripped once: 'a' gives a, while "a' is kept as it
    // stands.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    if (!text::EqualsNoCaseAscii(Trim(line.substr(0, equals)), key)) return std::nullopt;
    std::string_view value = Trim(line.substr(equals + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

// A later header with the same name turns inSection back on, so a key missing from the first
// matching section is still looked for in later ones. The first match found wins.
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, size_t capacity,
                                    std::u16string_view path) {
    std::string value(defaultValue);
    if (const auto content = ReadFile(path)) {
        bool inSection = false;
        for (const std::string& line : Lines(*content)) {
            if (const auto name = SectionName(line)) {
                inSection = text::EqualsNoCaseAscii(*name, section);
            } else if (inSection) {
                if (const auto found = KeyValue(line, key)) {
                    value = *found;
                    break;
                }
            }
        }
    }
    // A capacity of 0 leaves no room even for a terminator, so the result is empty and the default
    // is dropped as well. Otherwise the result is cut to capacity - 1 chars: with capacity 4,
    // "hello" gives "hel".
    if (capacity == 0) return {};
    if (value.size() > capacity - 1) value.resize(capacity - 1);
    return value;
}

WinError WritePrivateProfileString(std::string_view section, std::string_view key,
                                   std::string_view value, std::u16string_view path,
                                   bool createFolders) {
    // Each entry must stay on one line. A line break in the section, key or value would split it,
    // and a later read would see different lines.
    for (const std::string_view text : {section, key, value})
        if (text.find_first_of("\r\n") != std::string_view::npos) return ERROR_INVALID_PARAMETER;
    const auto split = Split(path);
    if (!split) return ERROR_INVALID_NAME;
    const UniqueFd folder = OpenFolder(*split, createFolders);
    // ELOOP or ENOTDIR means a component below the root is a link or not a folder, which the
    // header reports as ERROR_INVALID_NAME. Any other failure, such as a missing folder when
    // createFolders is false, is reported as ERROR_PATH_NOT_FOUND.
    if (folder.get() < 0)
        return errno == ELOOP || errno == ENOTDIR ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND;
    UniqueFd file(::openat(folder.get(), split->file.c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (file.get() < 0) return errno == ELOOP ? ERROR_INVALID_NAME : ErrorFromErrno(errno);
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return ErrorFromErrno(errno);
    // A zero-size file is set to exactly 0644, whatever the umask took away. This covers a file
    // just created by O_CREAT. A non-empty existing file keeps its mode.
    if (st.st_size == 0 && ::fchmod(file.get(), kFileMode) != 0) return ErrorFromErrno(errno);
    const auto content = ReadAll(file.get());
    // A file that ReadAll refuses (not regular, or over 1 MiB) is left untouched and never
    // truncated.
    if (!content) return ERROR_INVALID_DATA;

    std::vector<std::string> lines = Lines(*content);
    const std::string entry = std::string(key) + "=" + std::string(value);
    bool inSection = false, sectionFound = false, written = false;
    size_t sectionEnd = 0;  // after the section's last line that is not blank
    // Only the first section whose name matches is edited. The next header after it ends the scan,
    // unlike the read path, which keeps looking through later sections.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (const auto name = SectionName(lines[i])) {
            if (inSection) break;
            inSection = text::EqualsNoCaseAscii(*name, section);
            if (inSection) {
                sectionFound = true;
                sectionEnd = i + 1;
            }
            continue;
        }
        if (!inSection) continue;
        if (KeyValue(lines[i], key)) {
            // The whole line is replaced with "key=value", written with the caller's spelling of
            // the key and with no spaces around '='.
            lines[i] = entry;
            written = true;
            break;
        }
        // sectionEnd follows the last non-blank line, so a new key goes in before any blank
        // separator lines. For {"[A]", "x=1", "", "[B]"}, adding y gives sectionEnd 2, and y=...
        // is inserted at index 2, just before the blank line.
        if (!Trim(lines[i]).empty()) sectionEnd = i + 1;
    }
    if (!written) {
        if (sectionFound) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), entry);
        } else {
            // A missing section is added at the end of the file, after any other content, as a
            // header line followed by its single entry.
            lines.push_back("[" + std::string(section) + "]");
            lines.push_back(entry);
        }
    }

    std::string out;
    // Every line is written back with CRLF, so a file that used LF comes out with CRLF endings.
    for (const std::string& line : lines) out.append(line).append("\r\n");
    if (::lseek(file.get(), 0, SEEK_SET) != 0 || ::ftruncate(file.get(), 0) != 0)
        return ErrorFromErrno(errno);
    // The write loop retries after an interrupt and carries on after a partial write until every
    // byte is written.
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t wrote = ::write(file.get(), out.data() + done, out.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return ErrorFromErrno(errno);
        done += static_cast<size_t>(wrote);
    }
    return ERROR_SUCCESS;
}

}  // namespace plat::profile
