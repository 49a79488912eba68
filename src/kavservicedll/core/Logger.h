// The diagnostic log of the service library: one file for the whole process, off unless a
// switch file exists, one line per call with time, thread, level, message and call site.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "kavservicedll/core/LogFormat.h"
#include "platform/sync.h"
#include "platform/win_types.h"

enum class LogLevel : int { None = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Where a log call is made; built once per call site by the KLOG macros.
struct LogSite {
    std::string_view sourcePath;  // as the build names the file, ".\Logger.cpp"
    int line = 0;
    LogLevel level = LogLevel::None;
    std::string function;  // "Class::Method"
};

// "Namespace::Class::Method" from a compiler's __PRETTY_FUNCTION__: return type, parameters,
// qualifiers and template bindings dropped; a lambda is named by its enclosing function.
std::string QualifiedFunctionName(std::string_view prettyFunction);

class Logger {
public:
    // Decides, as at process start, whether the process whose executable is `executablePath`
    // (a Windows path) logs and to which file, and opens it. A logger that logs nothing is
    // still returned.
    static std::unique_ptr<Logger> Create(std::u16string_view executablePath);
    // The process's logger, created by the first call from the running executable's path.
    static Logger& Instance();

    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled() const { return file_ != nullptr; }

    template <typename... Args>
    void Log(const LogSite& site, const char* format, const Args&... args) {
        if (!file_) return;
        const std::array<LogArg, sizeof...(Args)> packed{MakeLogArg(args)...};
        WriteLine(site, FormatLogMessage(format, packed));
    }

private:
    Logger() = default;
    void WriteLine(const LogSite& site, std::string_view message);

    std::FILE* file_ = nullptr;
    plat::sync::CriticalSection lock_;
};

// The log call: one line in the process's log when logging is on.
template <typename... Args>
void Log(const LogSite& site, const char* format, const Args&... args) {
    Logger::Instance().Log(site, format, args...);
}

// Writes the system message text of `code` after `text`, or a note that the code has none,
// to `out` (standard output at every call site of the service).
void PrintConsoleError(std::u16string_view text, plat::WinError code, std::FILE* out = stdout);

// Logs through `logger` with a site for this line of the calling function.
#define KLOG_TO(logger, level, ...)                                                  \
    do {                                                                             \
        static const LogSite kavLogSite{".\\" __FILE_NAME__, __LINE__, (level),      \
                                        QualifiedFunctionName(__PRETTY_FUNCTION__)}; \
        (logger).Log(kavLogSite, __VA_ARGS__);                                       \
    } while (false)

// KLOG(level, format, arguments...) logs to the process's log.
#define KLOG(level, ...) KLOG_TO(Logger::Instance(), level, __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG(LogLevel::Debug, __VA_ARGS__)
#define KLOG_INFO(...) KLOG(LogLevel::Info, __VA_ARGS__)
#define KLOG_WARN(...) KLOG(LogLevel::Warn, __VA_ARGS__)
#define KLOG_ERROR(...) KLOG(LogLevel::Error, __VA_ARGS__)
