// A fresh default workstation model in a temporary folder, named by $WARDLINE_MACHINE for the
// test and for every process the test starts.
#pragma once

#include <filesystem>
#include <string>

class TempMachine {
public:
    TempMachine();
    ~TempMachine();
    TempMachine(const TempMachine&) = delete;
    TempMachine& operator=(const TempMachine&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path driveC() const { return root_ / "drive_c"; }

private:
    std::filesystem::path base_;
    std::filesystem::path root_;
    std::string previousEnv_;
    bool hadEnv_ = false;
};

// Directory of the built executables and libraries.
std::filesystem::path BinDir();
