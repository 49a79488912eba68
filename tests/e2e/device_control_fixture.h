// The installed product deciding for real: the service, its guard and the filter driver run
// under the model's service manager, devices are plugged with the wardline tool, and what the
// service decided is met by real programs on the drives and read back from its database.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/devtree_store.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/setup.h"
#include "platform/text.h"
#include "support/command.h"
#include "support/database_file.h"
#include "support/installed_product.h"

namespace devicecontrol {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The template usb-stick's identity, as the devices table stores it (decimal).
constexpr unsigned kStickVid = 0x0781;
constexpr unsigned kStickPid = 0x5567;
constexpr char kDefaultSerial[] = "4C530001230423116293";
constexpr char kContent[] = "quarterly figures\n";

// How long the service may take to decide about a device it has just met. Every wait on it
// polls and returns as soon as the decision is seen; the bound is generous for a loaded host.
constexpr auto kDecisionBound = 30s;
// A start, a restart by the guard, or a stop of the whole product.
constexpr auto kServiceBound = 30s;

struct Stick {
    std::string id;      // instance id of its USB node, as the service names the device
    std::string serial;  // as the devices table stores it
    fs::path drive;      // dosdevices/<letter>:, through which programs reach it
    fs::path backing;    // the folder the driver stands in front of
};

struct Webcam {
    std::string device;  // the composite USB device
    std::string video;   // its camera function, an Image node
    std::string audio;   // its microphone, a MEDIA node
};

inline CommandResult Shell(const std::string& command) {
    return RunCommand("/bin/sh", {"-c", command});
}

// The stick's rows in devices_log as "evtType m_bEnabled", ordered by event id.
inline std::vector<std::string> StickRows(const fs::path& database, const Stick& stick) {
    std::vector<std::string> rows;
    for (int position = 0;; ++position) {
        const std::optional<std::string> row = QueryText(
            database,
            "SELECT evtType || ' ' || m_bEnabled FROM devices_log WHERE m_szSerialNo = '" +
                stick.serial + "' AND m_dwVid = " + std::to_string(kStickVid) +
                " ORDER BY event_id LIMIT 1 OFFSET " + std::to_string(position));
        if (!row) break;
        rows.push_back(*row);
    }
    return rows;
}

// The setup state of a device node: "started", "disabled", "problem <n>", or "gone".
inline std::string NodeState(const std::string& instanceId) {
    using namespace plat::setup;
    DEVINST node = 0;
    plat::DWORD status = 0, problem = 0;
    if (CM_Locate_DevNode(node, plat::text::ToUtf16(instanceId)) != CR_SUCCESS ||
        CM_Get_DevNode_Status(status, problem, node) != CR_SUCCESS)
        return "gone";
    if (status & DN_HAS_PROBLEM)
        return problem == CM_PROB_DISABLED ? "disabled" : "problem " + std::to_string(problem);
    return (status & DN_STARTED) ? "started" : "idle";
}

class DeviceControlTest : public InstalledProduct {
protected:
    void SetUp() override {
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) GTEST_SKIP() << "/dev/fuse cannot be opened here";
        ::close(fuse);
        InstalledProduct::SetUp();
    }

    void TearDown() override {
        InstalledProduct::TearDown();
        // A driver that had to be killed leaves its mounts; the temporary model is removed
        // next, and must not be removed through them.
        std::error_code ec;
        for (fs::directory_iterator it(machine_.root() / "kavflt" / "volumes", ec), end;
             !ec && it != end; it.increment(ec))
            ::umount2(it->path().c_str(), MNT_DETACH);
    }

    // Starts the service (which brings up its guard and, unless it cannot be started, the
    // driver) and waits until its first walk over the devices is done.
    void StartProduct(bool withDriver = true) {
        const CommandResult start = Wardline({"service", "start", "Wardline Varod"});
        ASSERT_EQ(start.exitCode, 0) << start.out << start.err;
        ASSERT_TRUE(WaitUntil([] { return Running(u"fenwatch"); }, kServiceBound));
        if (withDriver) {
            ASSERT_TRUE(WaitUntil([] { return Running(u"KavFlt"); }, kServiceBound));
        }
        ASSERT_TRUE(
            WaitUntil([&] { return Logged("DEBUG Finished enumerating devices."); }, kServiceBound))
            << ReadLog();
    }

    void StopProduct() {
        const CommandResult stop = Wardline({"service", "stop", "--all"});
        ASSERT_EQ(stop.exitCode, 0) << stop.out << stop.err;
    }

    // A first start and stop, so that the service's database and its tables exist: rows a test
    // writes into them afterwards are read at the next start.
    void MakeDatabaseByAFirstStart() {
        StartProduct();
        if (HasFatalFailure()) return;
        StopProduct();
    }

    // Kills the service host and waits until it is gone; its process id.
    static plat::DWORD KillServiceHost() {
        const plat::DWORD pid = StatusOf(u"Wardline Varod").processId;
        plat::process::Identity host;
        EXPECT_TRUE(plat::process::IdentityOf(pid, host));
        EXPECT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        EXPECT_TRUE(WaitUntil([&] { return !plat::process::IsAlive(host); }, 10s));
        return pid;
    }

    // Kills the service host and waits for the one the guard starts in its place. The old
    // host's log goes first, so that its lines are never taken for the new one's.
    void ReplaceServiceHostByKill() {
        std::filesystem::remove(logFile());
        const plat::DWORD killed = KillServiceHost();
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto status = StatusOf(u"Wardline Varod");
                return status.currentState == plat::scm::SERVICE_RUNNING &&
                       status.processId != killed;
            },
            kServiceBound));
    }

    // Plugs a usb-stick holding a.txt at drive `letter` (upper case), with the wardline tool
    // as a user would.
    Stick PlugStick(char letter, const std::string& serial = kDefaultSerial) {
        const std::string upper(1, letter);
        const fs::path content = machine_.root().parent_path() / ("content-" + serial);
        fs::create_directories(content);
        std::ofstream(content / "a.txt") << kContent;
        const CommandResult plug = Wardline({"machine", "plug", "usb-stick", "--letter", upper,
                                             "--serial", serial, "--content", content.string()});
        EXPECT_EQ(plug.exitCode, 0) << plug.err;
        Stick stick;
        stick.id = plug.out.substr(0, plug.out.find('\n'));
        stick.serial = serial;
        stick.drive = machine_.root() / "dosdevices" /
                      (std::string(1, static_cast<char>(std::tolower(letter))) + ":");
        std::vector<plat::model::NodeRow> nodes;
        std::vector<plat::model::VolumeRow> volumes;
        EXPECT_EQ(plat::model::ReadDeviceTree(nodes, volumes), 0u);
        for (const plat::model::VolumeRow& volume : volumes)
            if (volume.letter == upper) stick.backing = machine_.root() / volume.backing;
        EXPECT_FALSE(stick.backing.empty()) << "no volume at " << upper;
        return stick;
    }

    // Plugs the webcam template, a composite device whose video function the service
    // controls at its node.
    Webcam PlugWebcam() {
        const CommandResult plug = Wardline({"machine", "plug", "webcam"});
        EXPECT_EQ(plug.exitCode, 0) << plug.err;
        Webcam webcam;
        webcam.device = plug.out.substr(0, plug.out.find('\n'));
        std::vector<plat::model::NodeRow> nodes;
        std::vector<plat::model::VolumeRow> volumes;
        EXPECT_EQ(plat::model::ReadDeviceTree(nodes, volumes), 0u);
        for (const plat::model::NodeRow& node : nodes) {
            if (node.className == "Image") webcam.video = node.instanceId;
            if (node.className == "MEDIA") webcam.audio = node.instanceId;
        }
        EXPECT_FALSE(webcam.video.empty() || webcam.audio.empty()) << plug.out;
        return webcam;
    }

    static void Unplug(const std::string& instanceId) {
        const CommandResult unplug = Wardline({"machine", "unplug", instanceId});
        EXPECT_EQ(unplug.exitCode, 0) << unplug.err;
    }

    fs::path Database() const { return logFile().parent_path() / "Brisvault.db"; }

    void ExecOnDatabase(const std::string& sql) {
        std::string error;
        ASSERT_TRUE(ExecSql(Database(), sql, error)) << sql << ": " << error;
    }

    // m_Connected of the stick's row in `devices`, found by its identity; none without a row.
    std::optional<std::string> ConnectedColumn(const Stick& stick) const {
        return QueryText(Database(),
                         "SELECT m_Connected FROM devices WHERE m_dwDeviceType = 1 AND m_dwVid = " +
                             std::to_string(kStickVid) +
                             " AND m_dwPid = " + std::to_string(kStickPid) +
                             " AND m_szSerialNo = '" + stick.serial + "'");
    }

    bool Logged(const std::string& line) const { return LinesStartingWith(line) > 0; }

    // Lines of the service's log ("LEVEL message") that begin with `prefix`.
    size_t LinesStartingWith(const std::string& prefix) const {
        const std::vector<std::string> lines = LogLines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.rfind(prefix, 0) == 0;
        }));
    }

    // The beginning of the service's line for a volume action it has given the stick's one
    // volume, by device mode (0 blocked, 1 allowed, 2 read-only).
    static std::string VolumeActionLine(const Stick& stick, int mode) {
        return "DEBUG Enabled filtering on device: " + stick.id +
               ", kavAction: " + std::to_string(mode) + ", letters: 1/1,";
    }

    // The drive refuses a directory listing as the driver does: permission denied, not a
    // missing drive.
    static bool Refused(const Stick& stick) {
        const CommandResult listed = RunCommand("/bin/ls", {stick.drive.string()});
        return listed.exitCode != 0 && listed.err.find("Permission denied") != std::string::npos;
    }

    // The drive leads into the driver's FUSE mount, not to the plain backing folder.
    static bool OnDriverMount(const Stick& stick) {
        constexpr long kFuseSuperMagic = 0x65735546;
        struct statfs info;
        return ::statfs(stick.drive.c_str(), &info) == 0 && info.f_type == kFuseSuperMagic;
    }

    static bool Readable(const Stick& stick) {
        const CommandResult read = RunCommand("/bin/cat", {(stick.drive / "a.txt").string()});
        return read.exitCode == 0 && read.out == kContent;
    }

    // The names in the stick's backing folder, sorted, and a.txt's content.
    static std::string BackingState(const Stick& stick) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(stick.backing))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        std::string state;
        for (const std::string& name : names) state += name + " ";
        return state + "| " + ReadWholeFile(stick.backing / "a.txt");
    }
};

}  // namespace devicecontrol
