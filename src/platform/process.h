// Processes: snapshots, module paths as Windows paths, short paths, opening and waiting.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/unique_fd.h"
#include "platform/win_types.h"

namespace plat::process {

struct ProcessEntry {
    DWORD processId = 0;
    DWORD parentProcessId = 0;
    std::u16string exeFile;  // the executable's file name, "QORService.exe"
};

// The running processes (zombies excluded: an ended process is gone for Windows).
WinError Snapshot(std::vector<ProcessEntry>& processes);

// The modules of a process, its main executable first, as Windows paths. Fails with
// ERROR_ACCESS_DENIED or ERROR_INVALID_PARAMETER (gone) when they cannot be listed.
WinError Modules(DWORD processId, std::vector<std::u16string>& modulePaths);

// The calling process's executable as a Windows path (GetModuleFileName of the main module).
WinError CurrentExecutablePath(std::u16string& path);
// The module (executable or shared library) that holds `address`, as a Windows path.
WinError ModulePathOf(const void* address, std::u16string& path);

// GetShortPathName: the 8.3 form of an existing path. The model's drives have no 8.3 names,
// so the short form is the long path itself; a missing path fails with ERROR_FILE_NOT_FOUND.
WinError ShortPath(std::u16string_view longPath, std::u16string& shortPath);

DWORD CurrentProcessId();
DWORD CurrentThreadId();

// A process identity that survives pid reuse: pid plus the kernel's start time.
struct Identity {
    DWORD processId = 0;
    std::uint64_t startTime = 0;
};
bool IdentityOf(DWORD processId, Identity& identity);  // false when no such live process

// Whose a process is and who started it.
struct Origin {
    std::uint32_t userId = 0;  // the host account it runs as (real user id)
    DWORD parentProcessId = 0;
};
bool OriginOf(DWORD processId, Origin& origin);  // false when no such live process
// Whether the process `identity` names still runs. ERROR_SUCCESS with `alive` false only when it
// is known to have ended: no such process, a zombie, or its id now names a later process. A
// /proc that cannot be read for another reason (this process out of descriptors or memory) is
// an error, which tells nothing about the other process.
WinError CheckAlive(const Identity& identity, bool& alive);
// False only when the process is known to have ended (CheckAlive); one that cannot be looked
// at counts as alive.
bool IsAlive(const Identity& identity);

// An opened process (a pidfd), signalled when the process ends.
class ProcessHandle : public sync::Waitable {
public:
    static std::unique_ptr<ProcessHandle> Open(DWORD processId, WinError& error);
    ~ProcessHandle() override;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    DWORD processId() const { return processId_; }
    int WaitFd() const override { return fd_.get(); }
    bool TryAcquire() override { return true; }  // an ended process stays signalled
    // Ends the process (TerminateProcess).
    WinError Terminate();

private:
    ProcessHandle(int fd, DWORD processId) : fd_(fd), processId_(processId) {}
    UniqueFd fd_;
    DWORD processId_;
};

}  // namespace plat::process
