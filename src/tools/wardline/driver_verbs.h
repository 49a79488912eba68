// The verbs of `wardline driver` that work on an open control device: each is parsed by CLI11
// into a runnable verb, so that the one-shot commands and the session read the same syntax.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace plat::device {
class ControlDevice;
}

namespace wardline {

struct VerbResult {
    int exitCode = 0;
    // The NTSTATUS of a failure; a failure found before the driver was asked (a file that
    // cannot be read, trace data out of step) is STATUS_INVALID_PARAMETER.
    std::uint32_t status = 0;
};

struct DriverVerb {
    std::string name;  // as errors name it: "set-volume-action", "trusted-process add"
    std::function<VerbResult(plat::device::ControlDevice&)> run;
};

// Adds the device verbs (version, set-volume-action, default-action, trusted-process,
// white-list, stop-tracing, trace) to `parent`; the verb a parse selects is handed to
// `selected`.
void AddDriverVerbs(CLI::App& parent, const std::function<void(DriverVerb)>& selected);

// Prints "wardline: <what>: NTSTATUS 0x%08X (error N: <system text>)" to stderr; returns
// the failure.
VerbResult ReportNtStatus(const std::string& what, std::uint32_t status);

}  // namespace wardline
