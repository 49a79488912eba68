// Running the project's programs from tests, and bounded waits for what they do.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct CommandResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args` (no shell), collecting both output streams.
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args);
// Runs the built `wardline` tool.
CommandResult Wardline(const std::vector<std::string>& args);

// Polls `condition` until it holds or `timeout` passes; returns whether it held.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(50));
