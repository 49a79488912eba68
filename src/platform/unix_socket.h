// Unix-domain sockets at paths inside the model. A model folder can be deeper than the 107
// bytes a socket address holds, so long paths are reached through /proc/self/fd of their
// folder.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace plat::unixsock {

// Each returns the socket (close-on-exec) or -1 with errno set. The socket file appears at
// `path` with exactly `mode`, whatever the umask: nobody the mode leaves out can connect to it,
// not even in the moment after it is bound. A file already at `path` is replaced.
int BindStream(const std::filesystem::path& path, mode_t mode, int backlog = 16);  // listening
int BindDatagram(const std::filesystem::path& path, mode_t mode);
// Makes the folder that holds sockets (its parent must exist) unless it is there, and gives it
// `mode` when it is this process's own, so that a umask never decides who may add or remove
// sockets in it; false with errno set.
bool MakeSocketFolder(const std::filesystem::path& folder, mode_t mode);
int ConnectStream(const std::filesystem::path& path);
int DatagramSocket();
// Sends one datagram to the socket bound at `path`; returns 0 or -1 with errno set.
int SendDatagram(int fd, const std::filesystem::path& path, const void* data, size_t size);

// Full-length writes on a stream socket and reads on any descriptor, retried on EINTR; false
// on end of file or error.
bool WriteAll(int fd, const void* data, size_t size);
bool ReadAll(int fd, void* data, size_t size);

}  // namespace plat::unixsock
