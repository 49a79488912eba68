// What the filter client's tests share: the client's log in C:\qorclient.log of the current
// workstation, read back line by line, and the state of a device node as Setup reports it.
#pragma once

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "database_test_support.h"
#include "kavservicedll/core/Logger.h"
#include "platform/setup.h"
#include "platform/text.h"
#include "support/command.h"

namespace filtertest {

using namespace std::chrono_literals;

// The log of a client made while the workstation is current; it keeps its file open after.
class ClientLog {
public:
    ClientLog() : path_(dbtest::Host(dbtest::kLogFile)) {
        std::ofstream(path_, std::ios::binary);
        logger_ = Logger::Create(dbtest::kExe);
    }

    Logger& logger() { return *logger_; }

    std::vector<dbtest::LogEntry> Entries() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return dbtest::ParseLog(content.str());
    }
    // "LEVEL message" of every line, in order.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const dbtest::LogEntry& entry : Entries())
            lines.push_back(entry.level + " " + entry.message);
        return lines;
    }
    std::size_t Count(std::string_view line) const {
        const std::vector<std::string> lines = Lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // The index of the first line that is `line`; -1 when there is none.
    long IndexOf(std::string_view line) const {
        const std::vector<std::string> lines = Lines();
        const auto found = std::find(lines.begin(), lines.end(), line);
        return found == lines.end() ? -1 : static_cast<long>(found - lines.begin());
    }
    // Waits until `line` was logged at least `count` times.
    bool WaitFor(std::string_view line, std::size_t count = 1,
                 std::chrono::milliseconds timeout = 30s) const {
        return WaitUntil([&] { return Count(line) >= count; }, timeout);
    }
    std::string Text() const {
        std::string text;
        for (const std::string& line : Lines()) text += line + "\n";
        return text;
    }

private:
    std::filesystem::path path_;
    std::unique_ptr<Logger> logger_;
};

inline bool FuseAvailable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Whether `path` leads into a FUSE file system, as a drive the driver filters does.
inline bool OnFuseMount(const std::filesystem::path& path) {
    constexpr long kFuseSuperMagic = 0x65735546;
    struct statfs info;
    return ::statfs(path.c_str(), &info) == 0 && info.f_type == kFuseSuperMagic;
}

// Whether Setup reports the node disabled; false for a node that cannot be found.
inline bool NodeDisabled(std::u16string_view instanceId) {
    using namespace plat::setup;
    DEVINST node = 0;
    plat::DWORD status = 0, problem = 0;
    return CM_Locate_DevNode(node, instanceId) == CR_SUCCESS &&
           CM_Get_DevNode_Status(status, problem, node) == CR_SUCCESS &&
           problem == CM_PROB_DISABLED;
}

}  // namespace filtertest
