// The file kavflt/state, where the driver keeps what it must not forget when its process is
// killed (RememberedState). Only the driver reads and writes it (mode 0600).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "kavservicedll/kavfilter/sys/Driver.h"

namespace kavflt {

std::vector<std::uint8_t> EncodeRememberedState(const RememberedState& state);
// None when `bytes` is not a whole, well-formed state.
std::optional<RememberedState> DecodeRememberedState(const std::vector<std::uint8_t>& bytes);

class RememberedStateFile {
public:
    explicit RememberedStateFile(std::filesystem::path path) : path_(std::move(path)) {}
    // The state in the model's kavflt folder.
    static RememberedStateFile OfModel();

    // Replaces the file in one step, so that a kill in the middle leaves the old state whole;
    // false (with errno set) when it cannot be written.
    bool Save(const RememberedState& state) const;
    // What the file holds. A file that is missing means a clean start. A damaged one is taken
    // for a crash while connected with nothing remembered: every filtered volume is then closed
    // until the service is back, rather than opened.
    RememberedState Load() const;

private:
    std::filesystem::path path_;
};

}  // namespace kavflt
