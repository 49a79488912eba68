/*
 * Starts the pipe_listener program with a pipe name and a file in a fresh temporary folder; the
 * messages it receives are read back as lines of that file, and WaitFor polls them. The destructor
 * kills the child and deletes the folder.
 */
#include "support/pipe_listener.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/command.h"
#include "support/temp_machine.h"

extern char** environ;

PipeListener::PipeListener(const std::string& name) {
    char folder[] = "/tmp/wardline-pipe-XXXXXX";
    // Without a folder, file_ stays empty and no process starts, so started() is false and the
    // destructor removes nothing.
    if (!mkdtemp(folder)) return;
    file_ = std::filesystem::path(folder) / "messages";
    // The file is created empty before the child starts, so it exists from the beginning.
    std::ofstream(file_).close();
    const std::string program = (BinDir() / "pipe_listener").string();
    std::string nameArg = name, fileArg = file_.string(), programArg = program;
    // The strings are copied into mutable locals because posix_spawn takes non-const char
    // pointers.
    char* argv[] = {programArg.data(), nameArg.data(), fileArg.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
}

PipeListener::~PipeListener() {
    if (pid_ > 0) {
        // The child is killed outright, then reaped.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!file_.empty()) std::filesystem::remove_all(file_.parent_path(), ignored);
}

std::vector<std::string> PipeListener::Messages() const {
    std::vector<std::string> messages;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) messages.push_back(line);
    return messages;
}

bool PipeListener::WaitFor(const std::string& text, std::chrono::milliseconds bound) const {
    return WaitUntil(
        [&] {
            // Each poll rereads the whole file and needs an exact whole-line match.
            const std::vector<std::string> messages = Messages();
            return std::find(messages.begin(), messages.end(), text) != messages.end();
        },
        bound);
}
