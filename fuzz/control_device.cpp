// The filter driver's control device as any local program can reach it: the input is the byte
// stream a client sends after its open (framed requests with their input records, in any shape),
// served by the daemon's control server and decoded by the driver. The driver stands on a real
// workstation model with a plugged USB stick, so the volume names of the requests are looked up
// as the daemon looks them up; only the FUSE mount of an attach is left out (recorded instead).
// Each input gets a fresh driver and server, so a finding replays alone.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kavservicedll/kavfilter/sys/Driver.h"
#include "kavservicedll/kavfilter/sys/daemon/ControlServer.h"
#include "kavservicedll/kavfilter/sys/daemon/ModelVolumes.h"
#include "platform/control_device_wire.h"
#include "platform/model/device_state.h"
#include "platform/sim/device_sim.h"
#include "platform/sim/device_template.h"
#include "platform/sim/machine_init.h"
#include "platform/unix_socket.h"
#include "support/socket_exchange.h"

namespace {

using plat::device::ReplyHeader;

// A stick on USB with one removable volume, plugged as E:.
constexpr char kStick[] = R"({"name": "stick", "type": 1, "attach": "usb",
 "defaults": {"vid": "0781", "pid": "5567", "serial": "S1"},
 "device": {"instanceId": "USB\\VID_%vid%&PID_%pid%\\%serial%", "class": "USB",
  "classGuid": "{36FC9E60-C465-11CF-8056-444553540000}", "description": "USB Mass Storage Device",
  "children": [{"key": "disk", "instanceId": "USBSTOR\\DISK&VEN_A\\%serial%&0",
   "class": "DiskDrive", "classGuid": "{4D36E967-E325-11CE-BFC1-08002BE10318}",
   "description": "Disk drive", "storage": {"kind": "disk", "busType": 7, "removable": true},
   "interfaces": ["{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"]}]},
 "volumes": [{"storage": "disk", "size": 1048576, "driveType": 2, "fileSystem": "FAT32",
  "node": {"instanceId": "STORAGE\\Volume\\_??_USBSTOR#%unique%", "class": "Volume",
   "classGuid": "{71A27CDD-812A-11D0-BEC7-08002BE2092F}", "description": "Generic volume"}}]})";

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "control_device fuzz target: %s\n", what.c_str());
    std::abort();
}

// The workstation of the whole run, in a temporary folder removed at exit.
class Workstation {
public:
    Workstation() {
        char pattern[] = "/tmp/wardline-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) Fail("cannot make a temporary folder");
        base_ = pattern;
        ::setenv("WARDLINE_MACHINE", (base_ / "machine").c_str(), 1);
        std::string message;
        if (plat::model::InitDefaultMachine(false, message) != 0) Fail("machine init: " + message);
        plat::devices::DeviceTemplate stick;
        if (!plat::devices::ParseTemplate(kStick, "stick", stick, message)) Fail(message);
        plat::devices::Change change;
        if (plat::devices::Plug(stick, {}, change, message) != 0) Fail("plug: " + message);
    }
    ~Workstation() {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

private:
    std::filesystem::path base_;
};

// The daemon's host without its mounts: volumes as the model has them.
class ModelLookupHost final : public kavflt::DriverHost {
public:
    kavflt::NTSTATUS OpenVolume(const std::u16string& name,
                                kavflt::VolumeIdentity& volume) override {
        kavflt::ModelVolume found;
        const kavflt::NTSTATUS status = kavflt::FindModelVolume(name, found);
        if (kavflt::NtSuccess(status)) volume = std::move(found.identity);
        return status;
    }
    kavflt::NTSTATUS AttachFilter(const kavflt::VolumeIdentity&,
                                  const std::shared_ptr<kavflt::VolumeFilter>& filter) override {
        attached.push_back(filter);
        return kavflt::STATUS_SUCCESS;
    }
    bool LookupUser(std::uint64_t, kavflt::UserInformation&) override { return false; }
    std::uint64_t LocalFileTime() override { return 133'000'000'000'000'000ull; }

    std::vector<std::shared_ptr<kavflt::VolumeFilter>> attached;
};

bool ReadAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The replies are whole: a status and at most the largest transfer, back to back.
void CheckReplies(const std::vector<std::uint8_t>& replies) {
    std::size_t at = 0;
    while (at < replies.size()) {
        if (replies.size() - at < sizeof(ReplyHeader)) Fail("a reply cut inside its header");
        ReplyHeader reply;
        std::memcpy(&reply, replies.data() + at, sizeof reply);
        at += sizeof reply;
        if (reply.outputSize > plat::device::kMaxTransfer) Fail("a reply above the transfer limit");
        if (reply.outputSize > 0 && reply.status >= 0xC0000000u) Fail("an error carrying output");
        if (replies.size() - at < reply.outputSize) Fail("a reply cut inside its output");
        at += reply.outputSize;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static Workstation workstation;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ModelLookupHost host;
    kavflt::Driver driver(host);
    std::string error;
    std::unique_ptr<kavflt::ControlServer> server = kavflt::ControlServer::Start(driver, error);
    if (server == nullptr) Fail("control server: " + error);

    const int fd = plat::unixsock::ConnectStream(plat::device::ControlSocketPath());
    if (fd < 0) Fail("cannot connect to the control socket");
    ReplyHeader open;
    if (!ReadAll(fd, &open, sizeof open) || open.status != kavflt::STATUS_SUCCESS)
        Fail("the first open of a fresh driver was refused");
    const std::vector<std::uint8_t> replies = fuzz_support::Exchange(fd, data, size);
    ::close(fd);
    CheckReplies(replies);

    server.reset();
    if (driver.Connected()) Fail("the client left but the driver still counts it connected");
    return 0;
}
