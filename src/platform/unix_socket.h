// Unix-domain sockets at paths inside the model. A model folder can be deeper than the 107
// bytes a socket address holds, so long paths are reached through /proc/self/fd of their
// folder.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace plat::unixsock {

// Each returns the socket (close-on-exec) or -1 with errno set.
int BindStream(const std::filesystem::path& path, int backlog = 16);  // listening
// A listening socket whose file has exactly `mode` from the moment it can be reached: it is
// bound in a private folder, given its mode there and only then moved to `path`.
int BindStreamWithMode(const std::filesystem::path& path, mode_t mode, int backlog = 16);
int BindDatagram(const std::filesystem::path& path);
int ConnectStream(const std::filesystem::path& path);
int DatagramSocket();
// Sends one datagram to the socket bound at `path`; returns 0 or -1 with errno set.
int SendDatagram(int fd, const std::filesystem::path& path, const void* data, size_t size);

// Full-length writes on a stream socket and reads on any descriptor, retried on EINTR; false
// on end of file or error.
bool WriteAll(int fd, const void* data, size_t size);
bool ReadAll(int fd, void* data, size_t size);

}  // namespace plat::unixsock
