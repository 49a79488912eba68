// MD5 digests of files and memory buffers, as 32 lowercase hexadecimal digits: the file digest
// of each logged file operation and the rights hash.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/time.h"

class Logger;

// The digest of `length` bytes at `data`; empty when the crypto library offers no MD5.
std::string md5_of_buffer(const void* data, size_t length);

// Sets `digest` to the digest of the file at `path` (a Windows path as file-operation events
// carry it: "/[..." and " -> ..." decorations are cut off). Mail items ("Mail Body...",
// "Mail Subject...") are skipped. A file that another program holds is tried again for up to
// 13 seconds. The last digest is remembered with the file's last-write time, so that an
// unchanged file is not read twice in a row. Every failure is one WARN line and leaves
// `digest` as it was.
void md5_of_file(const std::u16string& path, std::string& digest);

// The one-entry memory of md5_of_file: the last file digested, with its last-write time.
class FileDigestCache {
public:
    bool Find(const std::u16string& path, const plat::time::FILETIME& lastWrite,
              std::string& digest) const;
    void Store(const std::u16string& path, const plat::time::FILETIME& lastWrite,
               const std::string& digest);

private:
    mutable std::mutex lock_;
    std::u16string path_;
    std::uint64_t lastWrite_ = 0;
    std::string digest_;
};

// How md5_of_file waits before trying a held file again.
using RetryWait = std::function<void(std::chrono::milliseconds)>;

// md5_of_file with its cache, its waits and its log given: the process's own are one cache,
// std::this_thread::sleep_for and Logger::Instance().
void md5_of_file(const std::u16string& path, std::string& digest, FileDigestCache& cache,
                 const RetryWait& wait, Logger& log);
