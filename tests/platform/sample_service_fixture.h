// A model with the sample service program installed as C:\Program Files\Sample\sample.exe and
// its service manager open, for the tests of the service manager.
#pragma once

#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/scm.h"
#include "support/temp_machine.h"

class SampleServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto folder = machine_.driveC() / "Program Files" / "Sample";
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(BinDir() / "sample_service", folder / "sample.exe");
        ASSERT_EQ(plat::scm::Manager::Open(plat::scm::SC_MANAGER_ALL_ACCESS, manager_),
                  plat::ERROR_SUCCESS);
    }

    // Never leave a sample running past its test.
    void KillIfRunning(const std::u16string& name) {
        plat::scm::Service service;
        plat::scm::ServiceStatus status;
        if (plat::scm::Service::Open(manager_, name, plat::scm::SERVICE_QUERY_STATUS, service) ==
                plat::ERROR_SUCCESS &&
            service.QueryStatus(status) == plat::ERROR_SUCCESS && status.processId != 0)
            kill(static_cast<pid_t>(status.processId), SIGKILL);
    }

    TempMachine machine_;
    plat::scm::Manager manager_;
};
