/*
 * Creates a private temporary folder, points the machine environment variable at its "machine"
 * subfolder, and builds a default model there; the destructor restores the variable and deletes
 * the folder. `CloseDb` runs before init and at teardown so that no database handle carries over
 * between machines.
 */
#include "support/temp_machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/model/model.h"
#include "platform/sim/machine_init.h"

TempMachine::TempMachine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wlm-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    root_ = base_ / "machine";
    if (const char* env = getenv(plat::model::kMachineEnv)) {
        hadEnv_ = true;
        previousEnv_ = env;
    }
    setenv(plat::model::kMachineEnv, root_.c_str(), 1);
    plat::model::CloseDb();
    std::string message;
    if (plat::model::InitDefaultMachine(false, message) != 0)
        throw std::runtime_error("machine init failed: " + message);
}

TempMachine::~TempMachine() {
    plat::model::CloseDb();
    if (hadEnv_)
        setenv(plat::model::kMachineEnv, previousEnv_.c_str(), 1);
    else
        unsetenv(plat::model::kMachineEnv);
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
}

std::filesystem::path BinDir() {
    return WARDLINE_BIN_DIR;
}
