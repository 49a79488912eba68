// A temporary workstation with the product installed and logging on, for tests that run the
// real service host and guard under the model's service manager.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/scm.h"
#include "support/temp_machine.h"

class InstalledProduct : public ::testing::Test {
protected:
    void SetUp() override;
    // Whatever a failed test left running must not outlive it: end both watches, then kill
    // every process that runs from this model's drive.
    void TearDown() override;

    std::filesystem::path qorFolder() const;
    std::filesystem::path logFile() const;
    std::string ReadLog() const;
    // "LEVEL message" of every line of the service's log, without time, thread and call site.
    std::vector<std::string> LogLines() const;

    TempMachine machine_;
};

plat::scm::ServiceStatus StatusOf(const std::u16string& name);
bool Running(const std::u16string& name);
std::string ReadWholeFile(const std::filesystem::path& path);
