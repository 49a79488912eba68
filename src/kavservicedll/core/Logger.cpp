/*
 * Builds the process's log from files found on disk, writes stamped lines to it, and prints
 * console errors with their system message. Create decides whether logging is on and where it
 * goes, Instance makes one Logger on first use from the executable's path, and WriteLine writes
 * each line under a lock. QualifiedFunctionName cuts a compiler's full function signature down to
 * the qualified name, dropping the return type and parameters.
 */
#include "kavservicedll/core/Logger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/error_text.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/time.h"

namespace {

// Either of these files turns logging on and becomes the log itself. The append file is checked
// second, so when both exist it wins and earlier content is kept.
constexpr char16_t kClientLog[] = u"C:\\qorclient.log";
constexpr char16_t kClientAppendLog[] = u"C:\\qorclient_append.log";
// Added to the local application-data folder when logging is turned on by a marker file beside the
// executable.
constexpr char16_t kLogBelowAppData[] = u"\\Kestrova\\QOR\\kav.log";

// Indexed by the level's value; each text is six characters wide so that messages line up.
constexpr std::string_view kLevelTexts[] = {"NONE  ", "DEBUG ", "INFO  ", "WARN  ", "ERROR "};

std::string_view LevelText(LogLevel level) {
    const auto index = static_cast<size_t>(level);
    // A level beyond the table falls back to the first text instead of reading past the end.
    return index < std::size(kLevelTexts) ? kLevelTexts[index] : kLevelTexts[0];
}

bool IsIdentifierChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

}  // namespace

// Scans at bracket depth 0, where each space moves the name start past it, dropping the return
// type. The first '(' or operator word ends the name: "void ns::C::f(int)" gives "ns::C::f", and
// spaces inside "<...>" are passed over.
std::string QualifiedFunctionName(std::string_view pretty) {
    // Clang spells an unnamed namespace with a space and parentheses of its own.
    constexpr std::string_view kAnonymous = "(anonymous namespace)";
    constexpr std::string_view kOperator = "operator";
    size_t nameStart = 0;
    int depth = 0;
    for (size_t i = 0; i < pretty.size(); ++i) {
        const char ch = pretty[i];
        if (depth == 0) {
            const std::string_view rest = pretty.substr(i);
            // Skipped whole, so its space and parentheses neither start nor end a name.
            if (rest.starts_with(kAnonymous)) {
                i += kAnonymous.size() - 1;
                continue;
            }
            if (ch == ' ') {
                nameStart = i + 1;
                continue;
            }
            // "operator" must stand as a whole word, so names such as my_operator or operators are
            // not taken for it.
            const bool operatorWord =
                rest.starts_with(kOperator) && (i == 0 || !IsIdentifierChar(pretty[i - 1])) &&
                (rest.size() == kOperator.size() || !IsIdentifierChar(rest[kOperator.size()]));
            if (operatorWord || ch == '(') {
                // An operator's symbol may hold brackets and spaces ("operator()", "operator<",
                // "operator bool"): its parameters open at the first '(' after the symbol.
                size_t open = i;
                if (operatorWord) {
                    open += kOperator.size();
                    // Stepping over the "()" of operator() lets the parameters' '(' be found next;
                    // with no later '(' the name runs to the end.
                    if (pretty.substr(open).starts_with("()")) open += 2;
                    open = std::min(pretty.find('(', open), pretty.size());
                }
                // A function that returns a function pointer has no name before its first '('.
                if (open == nameStart) return std::string(pretty);
                return std::string(pretty.substr(nameStart, open - nameStart));
            }
        }
        // Depth counts template arguments, parameter lists and array bounds, and a stray closer
        // never takes it below zero.
        if (ch == '<' || ch == '(' || ch == '[') {
            ++depth;
        } else if ((ch == '>' || ch == ')' || ch == ']') && depth > 0) {
            --depth;
        }
    }
    // With no top-level '(' the text is returned unchanged.
    return std::string(pretty);
}

std::unique_ptr<Logger> Logger::Create(std::u16string_view executablePath) {
    std::unique_ptr<Logger> logger(new Logger());
    // A path without a backslash, such as the empty one Instance passes when the executable path
    // is unknown, yields the Logger as constructed, with no file opened.
    if (executablePath.find(u'\\') == std::u16string_view::npos) return logger;

    const std::u16string folder(plat::paths::Folder(executablePath));
    // Either marker beside the executable turns logging on, writing to the application-data log
    // unless a client file overrides it.
    bool on = plat::fs::FileExists(folder + u"debug.dll") ||
              plat::fs::FileExists(folder + u"enable.logging");
    std::u16string path;
    bool append = false;
    if (plat::fs::FileExists(kClientLog)) {
        on = true;
        path = kClientLog;
    }
    if (plat::fs::FileExists(kClientAppendLog)) {
        on = true;
        path = kClientAppendLog;
        append = true;
    }
    if (!on) return logger;

    // If the folder lookup fails, the Logger is returned without a file.
    if (path.empty()) {
        if (plat::folders::GetFolderPath(plat::folders::Folder::LocalAppData, true, path) !=
            plat::ERROR_SUCCESS)
            return logger;
        path += kLogBelowAppData;
    }
    // A folder that cannot be made shows as the open's failure below, which is reported.
    plat::fs::CreateDirectories(plat::paths::Folder(path));
    // "wb" truncates the log at each start; "ab" keeps what earlier runs wrote.
    logger->file_ = plat::fs::OpenStdio(path, append ? "ab" : "wb");
    if (!logger->file_) {
        // errno is saved before any other call can change it.
        const int error = errno;
        std::fprintf(stderr, "error opening log file, error is: %d, %s\n", error,
                     std::strerror(error));
    }
    return logger;
}

Logger& Logger::Instance() {
    // A function-local static, so it is made once on the first call even if threads race, and
    // destroyed at exit, which closes the file.
    static const std::unique_ptr<Logger> instance = [] {
        std::u16string path;
        if (plat::process::CurrentExecutablePath(path) != plat::ERROR_SUCCESS) path.clear();
        return Create(path);
    }();
    return *instance;
}

Logger::~Logger() {
    if (file_) std::fclose(file_);
}

void Logger::WriteLine(const LogSite& site, std::string_view message) {
    // The lock covers stamping, building and writing, so each line reaches the file whole and is
    // flushed before the next one starts.
    std::lock_guard hold(lock_);
    plat::time::SYSTEMTIME now;
    plat::time::GetSystemTime(now);
    char stamp[64];
    // The stamp is month-day, time with milliseconds, then the thread id padded to four digits.
    std::snprintf(stamp, sizeof stamp, "%02d-%02d %02d:%02d:%02d.%03d %04u ", now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                  plat::process::CurrentThreadId());
    // Only the part after the last backslash is written; a path with only forward slashes is kept
    // whole.
    const size_t slash = site.sourcePath.rfind('\\');
    const std::string_view baseName =
        slash == std::string_view::npos ? site.sourcePath : site.sourcePath.substr(slash + 1);

    std::string line = stamp;
    line.append(LevelText(site.level)).append(" ").append(message);
    line.append(" [").append(site.function).append(" ").append(baseName).append(":");
    line.append(std::to_string(static_cast<unsigned>(site.line))).append("]\n");
    std::fwrite(line.data(), 1, line.size(), file_);
    // Each line is flushed so that the file holds everything up to the last line written.
    std::fflush(file_);
}

void PrintConsoleError(std::u16string_view text, plat::WinError code, std::FILE* out) {
    // The message is fetched into a buffer of 80 wide characters, its terminator included; a
    // longer message does not fit and is treated as missing.
    constexpr size_t kMessageBufferChars = 80;
    const std::string narrowText = plat::text::ToUtf8(text);
    const auto message = plat::SystemMessage(code);
    // A message of up to 79 characters prints beside the text; a longer one, or none, falls back
    // to the line with the numeric code.
    if (message && message->size() < kMessageBufferChars) {
        std::fprintf(out, "%s %s\n", narrowText.c_str(), plat::text::ToUtf8(*message).c_str());
    } else {
        std::fprintf(out, "%s \nError could not be translated. (Code: %u)\n", narrowText.c_str(),
                     code);
    }
}
