/*
 * Starts a command line suspended, sends the new process id to the service pipe as a PUT:TRUSTED
 * request, then resumes the process. If a timeout is given, it also waits for the exit code.
 */
#include "Launcher.h"

#include <string>

#include "PipeClient.h"
#include "platform/process_launch.h"

namespace qorpipes {

std::uint32_t RunTrusted(std::u16string_view commandLine, std::uint32_t timeoutMs) {
    constexpr std::uint32_t kNoExitCode = 0xFFFFFFFF;
    plat::process::SuspendedProcess process;
    if (plat::process::SuspendedProcess::Create(commandLine, process) != plat::ERROR_SUCCESS)
        return kNoExitCode;

    // Whatever the service answers, the program runs: a refused mark only leaves it untrusted.
    const std::u16string request =
        u"PUT:TRUSTED:" + std::u16string(std::to_string(process.processId()).begin(),
                                         std::to_string(process.processId()).end());
    // The size includes the terminator. For process 4321, "PUT:TRUSTED:4321" is 16 units plus the
    // terminator, (16 + 1) * 2 = 34 bytes. No callback is given, so the reply is dropped.
    SendRequest(u"service", request.c_str(), static_cast<std::uint32_t>((request.size() + 1) * 2),
                nullptr, nullptr);
    if (process.Resume() != plat::ERROR_SUCCESS) return kNoExitCode;

    std::uint32_t exitCode = kNoExitCode;
    if (timeoutMs != 0) {
        plat::DWORD code = 0;
        // A wait that fails or runs out leaves exitCode at kNoExitCode.
        if (process.WaitForExitCode(timeoutMs, code) == plat::ERROR_SUCCESS) exitCode = code;
    }
    return exitCode;
}

}  // namespace qorpipes
