// The watch that the main service and its guard keep over each other: while the other side's
// executable is not running, start its service through the service control manager.
#pragma once

#include <functional>
#include <string>

#include "platform/sync.h"
#include "platform/win_types.h"

namespace watch {

struct WatchTarget {
    std::u16string executablePath;        // the watched program, a Windows path
    std::u16string serviceName;           // the service that runs it
    std::function<bool()> removalMarked;  // true while the product is being removed
    plat::sync::Waitable* stopEvent = nullptr;
};

// Runs until the stop event is signalled or removal is marked; returns the thread's result, 0.
plat::DWORD RunWatch(const WatchTarget& target);

// Whether a process runs whose image is `executablePath`: its file name matches without
// regard to case and its main module's short path is the executable's short path.
bool FindWatchedProcess(const std::u16string& executablePath, plat::DWORD& processId);

// Starts the service and waits while it reports progress; true when it ends up running.
bool StartServiceAndWait(const std::u16string& serviceName);

// `executablePath` with its file name replaced; false when the path has no backslash.
bool SiblingPath(const std::u16string& executablePath, std::u16string_view fileName,
                 std::u16string& sibling);

}  // namespace watch
