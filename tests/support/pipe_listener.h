// The tray notifier's or the console's side of the service's messages in tests: a real process
// serving one logical pipe, whose received messages the test reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

class PipeListener {
public:
    // Starts serving `name` on the current workstation model.
    explicit PipeListener(const std::string& name);
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    bool started() const { return pid_ > 0; }
    // Every message received so far, in order.
    std::vector<std::string> Messages() const;
    // Waits (polling, at most `bound`) until a message equal to `text` has arrived.
    bool WaitFor(const std::string& text, std::chrono::milliseconds bound) const;

private:
    std::filesystem::path file_;
    pid_t pid_ = -1;
};
