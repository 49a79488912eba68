// A `wardline driver session` run as a child process: a client of the filter driver that holds
// its control device open, for tests that need the driver connected while the service is not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

class DriverSession {
public:
    DriverSession();
    // Ends the session (its input closes) and reaps it; kills it when it does not end in time.
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // Sends one verb and waits for its outcome line: "ok" or "error 0x...". None when the
    // session did not answer within `timeout` or has ended.
    std::optional<std::string> Say(const std::string& verb, std::chrono::milliseconds timeout);

private:
    bool ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};
