/*
 * Fixture that installs the product into its TempMachine with the wardline tool before each test
 * and creates the enable.logging marker in the QOR folder, then afterwards stops services and
 * kills leftover processes by their executable path. The log helpers read the service's log under
 * the model's drive C, and the free functions query a service through the model's service manager.
 */
#include "support/installed_product.h"

#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/process.h"
#include "support/command.h"

void InstalledProduct::SetUp() {
    const auto install = Wardline({"machine", "install"});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    // The temporary stream closes at the end of the statement, so the marker is on disk before the
    // test body runs.
    std::ofstream(qorFolder() / "enable.logging").put('\n');
}

void InstalledProduct::TearDown() {
    // Its result is ignored, so the kill pass still runs when stopping fails.
    Wardline({"service", "stop", "--all"});
    std::vector<plat::process::ProcessEntry> processes;
    plat::process::Snapshot(processes);
    for (const auto& entry : processes) {
        std::error_code ec;
        const auto exe =
            std::filesystem::read_symlink("/proc/" + std::to_string(entry.processId) + "/exe", ec);
        // Only executables whose path starts with this machine's root are killed, leaving the
        // host's other processes alone.
        if (!ec && exe.string().rfind(machine_.root().string(), 0) == 0)
            kill(static_cast<pid_t>(entry.processId), SIGKILL);
    }
}

std::filesystem::path InstalledProduct::qorFolder() const {
    return machine_.driveC() / "Program Files" / "Kestrova" / "QOR";
}

std::filesystem::path InstalledProduct::logFile() const {
    return machine_.driveC() /
           "Windows/System32/config/systemprofile/AppData/Local/Kestrova/QOR/kav.log";
}

std::string InstalledProduct::ReadLog() const {
    return ReadWholeFile(logFile());
}

std::vector<std::string> InstalledProduct::LogLines() const {
    std::ifstream in(logFile());
    // Three space-free fields, the level, the message and a bracketed trailer; e.g. "d t th INFO
    // started [main.cpp:12]" gives "INFO started". Lines that do not match are dropped.
    static const std::regex kLine(R"(^\S+ \S+ \S+ (\S+) +(.*) \[[^\]]*\]$)");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_match(line, match, kLine))
            lines.push_back(match[1].str() + " " + match[2].str());
    }
    return lines;
}

plat::scm::ServiceStatus StatusOf(const std::u16string& name) {
    plat::scm::ServiceStatus status;
    plat::scm::Manager manager;
    plat::scm::Service service;
    // When either open fails, the status is returned as default-constructed.
    if (plat::scm::Manager::Open(plat::scm::SC_MANAGER_ALL_ACCESS, manager) == 0 &&
        plat::scm::Service::Open(manager, name, plat::scm::SERVICE_QUERY_STATUS, service) == 0)
        service.QueryStatus(status);
    return status;
}

bool Running(const std::u16string& name) {
    return StatusOf(name).currentState == plat::scm::SERVICE_RUNNING;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    // A missing file yields empty text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}
