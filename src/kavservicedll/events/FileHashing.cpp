/*
 * Computes MD5 digests as lowercase hexadecimal text, of a memory buffer or of a file read in 64
 * KiB blocks. md5_of_file cuts the decorations off an event's path, opens the file with every
 * share mode, and tries again while the file is held. It checks a one-entry cache keyed by path
 * and last-write time before reading. The Md5 wrapper carries an ok flag through each step, so any
 * crypto library failure comes out as an empty digest, which both callers log and treat as
 * failure. The short overload binds a static cache, a sleeping wait and the process log.
 */
#include "kavservicedll/events/FileHashing.h"

#include <openssl/evp.h>

#include <thread>
#include <vector>

#include "kavservicedll/core/Logger.h"
#include "platform/fs.h"

namespace {

constexpr plat::DWORD kBlockSize = 65536;
// A held file is tried again after 1, 4, 7, 10 and 13 seconds.
constexpr int kRetryAttempts = 5;
constexpr std::chrono::milliseconds kFirstRetryWait{1000};
constexpr std::chrono::milliseconds kLaterRetryWait{3000};

// One MD5 computation. Any failure of the crypto library shows as an empty digest text.
class Md5 {
public:
    // A null context or a failed init leaves ok_ false, and every later step is then a no-op.
    Md5() : context_(EVP_MD_CTX_new()) {
        ok_ = context_ && EVP_DigestInit_ex(context_, EVP_md5(), nullptr) == 1;
    }
    ~Md5() { EVP_MD_CTX_free(context_); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void Update(const void* data, size_t length) {
        ok_ = ok_ && EVP_DigestUpdate(context_, data, length) == 1;
    }

    std::string Finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_, digest, &length) != 1) return {};
        // Each byte gives two digits, high nibble first, so a 16-byte MD5 gives 32 characters.
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text.push_back(kDigits[digest[i] >> 4]);
            text.push_back(kDigits[digest[i] & 0x0f]);
        }
        return text;
    }

private:
    EVP_MD_CTX* context_;
    bool ok_ = false;
};

// Paths from file events may carry a decoration ("/[...]") and a rename's target (" -> ...").
std::u16string CleanPath(const std::u16string& path) {
    // find gives npos when the marker is absent, and substr(0, npos) keeps the whole string; for
    // example "C:\a.txt -> C:\b.txt" becomes "C:\a.txt".
    const std::u16string undecorated = path.substr(0, path.find(u"/["));
    return undecorated.substr(0, undecorated.find(u" ->"));
}

plat::WinError OpenForDigest(plat::fs::File& file, const std::u16string& path) {
    using namespace plat::fs;
    // Sharing read, write and delete lets the open succeed while other programs still have the
    // file open for writing or deleting.
    return file.Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     OPEN_EXISTING);
}

}  // namespace

std::string md5_of_buffer(const void* data, size_t length) {
    Md5 md5;
    md5.Update(data, length);
    std::string digest = md5.Finish();
    if (digest.empty()) KLOG_ERROR("MD5 is not available from the crypto library");
    return digest;
}

bool FileDigestCache::Find(const std::u16string& path, const plat::time::FILETIME& lastWrite,
                           std::string& digest) const {
    std::lock_guard hold(lock_);
    // An empty digest_ means nothing is stored yet, so a fresh cache never matches. Both path and
    // time must be equal.
    if (digest_.empty() || path != path_ || plat::time::ToUint64(lastWrite) != lastWrite_)
        return false;
    digest = digest_;
    return true;
}

void FileDigestCache::Store(const std::u16string& path, const plat::time::FILETIME& lastWrite,
                            const std::string& digest) {
    std::lock_guard hold(lock_);
    path_ = path;
    lastWrite_ = plat::time::ToUint64(lastWrite);
    digest_ = digest;
}

void md5_of_file(const std::u16string& path, std::string& digest, FileDigestCache& cache,
                 const RetryWait& wait, Logger& log) {
    // Mail items are not files on disk, so no open is tried.
    if (path.starts_with(u"Mail Body") || path.starts_with(u"Mail Subject")) {
        KLOG_TO(log, LogLevel::Warn, "Mail Body/Subject item. Skipping hash computation.");
        return;
    }
    const std::u16string file = CleanPath(path);

    plat::fs::File handle;
    plat::WinError error = OpenForDigest(handle, file);
    // A vanished file is not retried.
    if (error == plat::ERROR_FILE_NOT_FOUND) {
        KLOG_TO(log, LogLevel::Warn, "File %ws does not exist anymore. Skipping hash computation.",
                file);
        return;
    }
    if (error == plat::ERROR_ACCESS_DENIED || error == plat::ERROR_SHARING_VIOLATION) {
        KLOG_TO(log, LogLevel::Warn, "CreateFile() returned error: %u for file: %ws", error, file);
        // The loop stops as soon as an open succeeds. Otherwise it waits 1 s and then 3 s four
        // times, 13 s in all. It retries on any error, not only the two that started it.
        for (int attempt = 0; attempt < kRetryAttempts && error; ++attempt) {
            wait(attempt == 0 ? kFirstRetryWait : kLaterRetryWait);
            error = OpenForDigest(handle, file);
        }
    }
    if (error) {
        KLOG_TO(log, LogLevel::Warn, "Failed to read %ws, error: %u", file, error);
        return;
    }

    // The time is taken before the content: a file written while it is read is then digested
    // again at the next request instead of keeping a digest of mixed content under its new
    // time.
    plat::time::FILETIME lastWrite;
    // If the time cannot be read, error is set: the cache is skipped, the read loop does not run,
    // and the failure is logged as a read failure.
    error = handle.GetFileTime(nullptr, nullptr, &lastWrite);
    if (!error && cache.Find(file, lastWrite, digest)) return;

    Md5 md5;
    std::vector<unsigned char> block(kBlockSize);
    // read starts at kBlockSize so the first read happens, and a short read ends the loop. A
    // 100000-byte file reads 65536 and then 34464 bytes. A file of exactly 65536 bytes takes one
    // more read that returns 0.
    for (plat::DWORD read = kBlockSize; !error && read == kBlockSize;) {
        error = handle.Read(block.data(), kBlockSize, read);
        if (!error) md5.Update(block.data(), read);
    }
    if (error) {
        KLOG_TO(log, LogLevel::Warn, "Failed to read %ws, error: %u", file, error);
        return;
    }
    const std::string computed = md5.Finish();
    if (computed.empty()) {
        KLOG_TO(log, LogLevel::Error, "MD5 is not available from the crypto library");
        return;
    }
    digest = computed;
    cache.Store(file, lastWrite, computed);
}

void md5_of_file(const std::u16string& path, std::string& digest) {
    // Function-local statics are built once, and this one cache is shared by every caller under
    // its own mutex.
    static FileDigestCache cache;
    static const RetryWait sleep = [](std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
    };
    md5_of_file(path, digest, cache, sleep, Logger::Instance());
}
