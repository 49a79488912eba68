#include "platform/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace plat::unixsock {

namespace {

// Fills `addr` for `path`, opening the parent folder into *dirFd when the path is too long.
bool MakeAddress(const std::filesystem::path& path, sockaddr_un& addr, int* dirFd) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    *dirFd = -1;
    std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) {
        *dirFd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (*dirFd < 0) return false;
        text = "/proc/self/fd/" + std::to_string(*dirFd) + "/" + path.filename().string();
        if (text.size() >= sizeof addr.sun_path) {
            ::close(*dirFd);
            *dirFd = -1;
            errno = ENAMETOOLONG;
            return false;
        }
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size());
    return true;
}

struct DirCloser {
    int fd;
    ~DirCloser() {
        if (fd >= 0) ::close(fd);
    }
};

int Fail(int fd) {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    errno = saved;
    return -1;
}

// bind() gives the new file the mode the umask leaves, and a chmod afterwards leaves a moment
// in which anyone may connect. So the socket is bound inside a private folder (only its owner
// may enter it), given its mode there, and renamed into place in one step. A stream socket
// listens before it appears, so a client that finds the name never has its connection refused.
// A negative backlog: a datagram socket, which does not listen.
int Bound(int type, const std::filesystem::path& path, mode_t mode, int backlog) {
    std::string privateFolder = (path.parent_path() / ".bind-XXXXXX").string();
    if (::mkdtemp(privateFolder.data()) == nullptr) return -1;
    const std::filesystem::path staged = std::filesystem::path(privateFolder) / "s";
    struct FolderRemover {
        const std::string& folder;
        const std::filesystem::path& staged;
        ~FolderRemover() {
            ::unlink(staged.c_str());
            ::rmdir(folder.c_str());
        }
    } remover{privateFolder, staged};
    sockaddr_un addr;
    int dirFd;
    if (!MakeAddress(staged, addr, &dirFd)) return -1;
    DirCloser closer{dirFd};
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(staged.c_str(), mode) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0) ||
        ::rename(staged.c_str(), path.c_str()) != 0)
        return Fail(fd);
    return fd;
}

}  // namespace

int BindStream(const std::filesystem::path& path, mode_t mode, int backlog) {
    return Bound(SOCK_STREAM, path, mode, backlog < 0 ? 0 : backlog);
}

int BindDatagram(const std::filesystem::path& path, mode_t mode) {
    return Bound(SOCK_DGRAM, path, mode, -1);
}

bool MakeSocketFolder(const std::filesystem::path& folder, mode_t mode) {
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // A folder made by someone else keeps the mode its owner gave it.
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == mode) return true;
    return ::chmod(folder.c_str(), mode) == 0;
}

int ConnectStream(const std::filesystem::path& path) {
    sockaddr_un addr;
    int dirFd;
    if (!MakeAddress(path, addr, &dirFd)) return -1;
    DirCloser closer{dirFd};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int DatagramSocket() {
    return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int SendDatagram(int fd, const std::filesystem::path& path, const void* data, size_t size) {
    sockaddr_un addr;
    int dirFd;
    if (!MakeAddress(path, addr, &dirFd)) return -1;
    DirCloser closer{dirFd};
    ssize_t rc;
    do {
        rc = ::sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : 0;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace plat::unixsock
