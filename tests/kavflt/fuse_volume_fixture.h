// A FUSE volume mounted in this process over a temporary backing folder and asking a recording
// filter, with the files a test copies onto it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fuse_recording_filter.h"
#include "kavservicedll/kavfilter/sys/fuse/FuseVolume.h"
#include "support/command.h"

namespace kavflt {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened yields no characters, so it reads as an empty string.
inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Opening with std::ofstream truncates any existing file before the text is written.
inline void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class FuseVolumeTest : public ::testing::Test {
protected:
    // /dev/fuse is opened only to probe whether it can be; the test is skipped when it cannot.
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the new folder's name.
    void SetUp() override {
        const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
        close(fd);
        char pattern[] = "/tmp/kavflt-fuse-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        backing_ = root_ / "backing";
        mount_ = root_ / "mnt";
        fs::create_directories(backing_);
        fs::create_directories(mount_);
        filter_ = std::make_shared<RecordingFilter>();
        source_ = root_ / "source.txt";
        // Several of the largest writes, and not a whole number of pages.
        for (int line = 0; content_.size() < (3u << 20); ++line) {
            content_ += "line " + std::to_string(line) + " of the copied file\n";
        }
        WriteFile(source_, content_);
    }

    void TearDown() override {
        // The volume is released first, so the mount is gone before remove_all walks through
        // root_, and with it mnt.
        volume_.reset();
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    void MountVolume() {
        std::string error;
        volume_ = FuseVolume::Mount({backing_, mount_, filter_, nullptr}, error);
        ASSERT_TRUE(volume_) << error;
    }

    std::string OnMount(const std::string& relative) const { return (mount_ / relative).string(); }

    // Polls the log for up to 10 s for the Cleanup of key and returns the size recorded with it.
    // If none arrives, it returns ~0ull, which fails any comparison with a real size.
    std::uint64_t WaitCleanup(std::uint64_t key) {
        std::uint64_t endOfFile = ~0ull;
        WaitUntil(
            [&] {
                for (const FilterCall& c : filter_->Calls()) {
                    if (c.kind == FilterCall::Cleanup && c.key == key) {
                        endOfFile = c.endOfFile;
                        return true;
                    }
                }
                return false;
            },
            10s);
        return endOfFile;
    }

    fs::path root_, backing_, mount_, source_;
    std::string content_;
    std::shared_ptr<RecordingFilter> filter_;
    std::unique_ptr<FuseVolume> volume_;
};

}  // namespace kavflt
