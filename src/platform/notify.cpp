#include "platform/notify.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>

#include "platform/model/model.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "platform/unix_socket.h"

namespace plat::notify {

namespace {

constexpr mode_t kListenerFolderMode = 0755;
constexpr mode_t kListenerMode = 0600;

namespace stdfs = std::filesystem;

// Wire form, little-endian:
//   0 magic "WLBC"      4 version (16)     6 kind (16)
//   8 event (32)       12 device type (32) 16 unit mask (32) 20 session id (32)
//  24 name units (16)  26 class GUID units (16)
//  28 name, then class GUID, UTF-16 code units without terminators
// A datagram is exactly this long; anything else is not a broadcast of this version.
constexpr std::uint8_t kMagic[4] = {'W', 'L', 'B', 'C'};
constexpr std::uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 28;
// Interface names are a few hundred characters; the bound keeps every datagram far below the
// socket's limit and the receive buffer.
constexpr size_t kMaxTextUnits = 4096;
constexpr size_t kMaxDatagram = kHeaderSize + 2 * 2 * kMaxTextUnits;

// A listener whose queue stays full this long is passed over for this broadcast.
constexpr std::uint64_t kFullQueueWaitMs = 500;
constexpr DWORD kFullQueueRetryMs = 5;

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::u16string GetText(const std::uint8_t* p, size_t units) {
    std::u16string text(units, u'\0');
    for (size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(Get16(p + 2 * i));
    return text;
}

bool KnownKind(std::uint32_t kind) {
    return kind == static_cast<std::uint32_t>(Kind::DeviceChange) ||
           kind == static_cast<std::uint32_t>(Kind::SessionChange);
}

stdfs::path Folder() {
    return model::Subfolder("notify");
}

// Socket names of this process: its pid, then a number unique within it.
std::string OwnName(const std::string& number) {
    return std::to_string(process::CurrentProcessId()) + "-" + number;
}

// Sends one datagram, waiting a bounded time while the listener's queue is full. 0 or errno.
int SendTo(int sock, const stdfs::path& path, const std::vector<std::uint8_t>& bytes) {
    const std::uint64_t deadline = time::GetTickCount64() + kFullQueueWaitMs;
    for (;;) {
        if (unixsock::SendDatagram(sock, path, bytes.data(), bytes.size()) == 0) return 0;
        const int error = errno;
        if ((error != EAGAIN && error != EWOULDBLOCK) || time::GetTickCount64() >= deadline)
            return error;
        sync::Sleep(kFullQueueRetryMs);
    }
}

}  // namespace

std::vector<std::uint8_t> Encode(const Broadcast& message) {
    if (message.deviceInterfaceName.size() > kMaxTextUnits ||
        message.interfaceClassGuid.size() > kMaxTextUnits)
        return {};
    std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
    out.reserve(kHeaderSize +
                2 * (message.deviceInterfaceName.size() + message.interfaceClassGuid.size()));
    Put16(out, kVersion);
    Put16(out, static_cast<std::uint16_t>(message.kind));
    Put32(out, message.event);
    Put32(out, message.deviceType);
    Put32(out, message.unitMask);
    Put32(out, message.sessionId);
    Put16(out, static_cast<std::uint16_t>(message.deviceInterfaceName.size()));
    Put16(out, static_cast<std::uint16_t>(message.interfaceClassGuid.size()));
    for (char16_t unit : message.deviceInterfaceName) Put16(out, unit);
    for (char16_t unit : message.interfaceClassGuid) Put16(out, unit);
    return out;
}

bool Decode(const std::uint8_t* data, size_t size, Broadcast& message) {
    if (!data || size < kHeaderSize) return false;
    if (!std::equal(std::begin(kMagic), std::end(kMagic), data)) return false;
    if (Get16(data + 4) != kVersion) return false;
    const std::uint32_t kind = Get16(data + 6);
    if (!KnownKind(kind)) return false;
    const size_t nameUnits = Get16(data + 24);
    const size_t guidUnits = Get16(data + 26);
    if (nameUnits > kMaxTextUnits || guidUnits > kMaxTextUnits) return false;
    if (size != kHeaderSize + 2 * (nameUnits + guidUnits)) return false;

    Broadcast decoded;
    decoded.kind = static_cast<Kind>(kind);
    decoded.event = Get32(data + 8);
    decoded.deviceType = Get32(data + 12);
    decoded.unitMask = Get32(data + 16);
    decoded.sessionId = Get32(data + 20);
    decoded.deviceInterfaceName = GetText(data + kHeaderSize, nameUnits);
    decoded.interfaceClassGuid = GetText(data + kHeaderSize + 2 * nameUnits, guidUnits);
    message = std::move(decoded);
    return true;
}

WinError Send(const Broadcast& message) {
    const std::vector<std::uint8_t> bytes = Encode(message);
    if (bytes.empty()) return ERROR_INVALID_PARAMETER;
    const stdfs::path folder = Folder();
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return ErrorFromErrno(ec.value());

    const int sock = unixsock::DatagramSocket();
    if (sock < 0) return ErrorFromErrno(errno);
    WinError result = ERROR_SUCCESS;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (!it->is_socket(ec)) continue;
        const int error = SendTo(sock, it->path(), bytes);
        if (error == 0) continue;
        if (error == ECONNREFUSED || error == ENOENT) {
            // Nobody is bound there any more: the listening process ended without closing.
            stdfs::remove(it->path(), ec);
            continue;
        }
        // One listener that cannot take it does not keep the others from getting it.
        if (result == ERROR_SUCCESS)
            result =
                error == EAGAIN || error == EWOULDBLOCK ? ERROR_TIMEOUT : ErrorFromErrno(error);
    }
    ::close(sock);
    if (ec && result == ERROR_SUCCESS) result = ErrorFromErrno(ec.value());
    return result;
}

std::unique_ptr<Listener> Listener::Open(WinError& error) {
    static std::atomic<unsigned> sequence{0};
    const stdfs::path folder = Folder();
    // Broadcasts come from the system (the device simulator, the driver, the session
    // manager); a listener takes them from its own account and the administrator only, so that
    // no other user can make up a device arrival for it.
    if (!unixsock::MakeSocketFolder(folder, kListenerFolderMode)) {
        error = ErrorFromErrno(errno);
        return nullptr;
    }
    const stdfs::path path = folder / OwnName(std::to_string(sequence.fetch_add(1)));
    const int fd = unixsock::BindDatagram(path, kListenerMode);
    if (fd < 0) {
        error = ErrorFromErrno(errno);
        return nullptr;
    }
    error = ERROR_SUCCESS;
    return std::unique_ptr<Listener>(new Listener(fd, path.string()));
}

Listener::~Listener() {
    // A forked child that ends normally destroys its copy too; the name (pid first) tells whether
    // the socket is this process's to remove.
    if (stdfs::path(path_).filename().string().starts_with(OwnName(""))) ::unlink(path_.c_str());
}

bool Listener::Receive(Broadcast& message) {
    std::uint8_t buffer[kMaxDatagram];
    for (;;) {
        const ssize_t size = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (size < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Longer than any broadcast (MSG_TRUNC gives the real size) or malformed: not ours.
        if (static_cast<size_t>(size) > sizeof buffer) continue;
        if (Decode(buffer, static_cast<size_t>(size), message)) return true;
    }
}

}  // namespace plat::notify
