// The inputs of the control requests, validated and read. A request that fails validation is
// answered with STATUS_INVALID_PARAMETER and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {

struct SetVolumeActionInput {
    KavAction action = 0;
    std::u16string volumeName;
    std::optional<std::u16string> deviceId;  // none when the request carries no device id
    bool force = false;
};
NTSTATUS ParseSetVolumeAction(const std::uint8_t* input, std::size_t size,
                              SetVolumeActionInput& request);

// A NUL-terminated volume name filling the whole input.
NTSTATUS ParseVolumeName(const std::uint8_t* input, std::size_t size, std::u16string& name);

struct ProcessListInput {
    std::uint32_t processId = 0;
    bool add = false;
};
NTSTATUS ParseProcessList(const std::uint8_t* input, std::size_t size, ProcessListInput& request);

NTSTATUS ParseDefaultAction(const std::uint8_t* input, std::size_t size, KavAction& action);

}  // namespace kavflt
