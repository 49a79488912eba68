/*
 * Starts smtp_server.py under python3 with a temporary spool folder, the expected login and
 * password, and a behaviour name. The script reports its listening port by writing "PORT n" on
 * stdout. It stores each accepted message as a file in the spool: "key value" lines, an empty
 * line, then the message. `Messages` parses those files into `ReceivedMail` values. The destructor
 * kills the process and deletes the spool.
 */
#include "support/smtp_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/command.h"

extern char** environ;

namespace {

// Any value not listed, like `Good`, maps to "good".
const char* BehaviourName(SmtpServer::Behaviour behaviour) {
    switch (behaviour) {
        case SmtpServer::Behaviour::RefuseAuth:
            return "refuse-auth";
        case SmtpServer::Behaviour::NoAuthLogin:
            return "no-auth-login";
        case SmtpServer::Behaviour::SlowData:
            return "slow-data";
        case SmtpServer::Behaviour::CloseInData:
            return "close-in-data";
        case SmtpServer::Behaviour::Trickle:
            return "trickle";
        case SmtpServer::Behaviour::Good:
            break;
    }
    return "good";
}

// Reads the server's "PORT n" line, waiting at most 20 seconds (a loaded machine starts
// python slowly).
std::uint16_t ReadPort(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads until a newline arrives. Each poll waits only the time left, so the 20 seconds bound
    // the whole read. A timeout, an error or EOF returns 0, as does a first line that is not "PORT
    // n".
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0) return 0;
        char buffer[256];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return 0;
        text.append(buffer, static_cast<size_t>(got));
    }
    unsigned port = 0;
    return std::sscanf(text.c_str(), "PORT %u", &port) == 1 ? static_cast<std::uint16_t>(port) : 0;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

// Only lines up to the first empty one are searched, and folded continuation lines are not joined.
// For example, "subject" matches "Subject:  Hi" and returns "Hi" after skipping the spaces.
std::string ReceivedMail::Header(std::string_view name) const {
    const std::string wanted = Lower(name) + ":";
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (Lower(line).starts_with(wanted)) {
            const size_t value = line.find_first_not_of(' ', wanted.size());
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return {};
}

std::string ReceivedMail::Body() const {
    // Returns everything after the first CR LF CR LF. Content without that separator has an empty
    // body.
    const size_t end = content.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : content.substr(end + 4);
}

// On any failure before the spawn, the constructor returns with `pid_` -1 and `port_` 0.
SmtpServer::SmtpServer(Behaviour behaviour) {
    char folder[] = "/tmp/wardline-smtp-XXXXXX";
    if (!mkdtemp(folder)) return;
    spool_ = folder;
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child except as its stdout, since dup2 clears the
    // flag on descriptor 1.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string python = "/usr/bin/python3";
    const std::string script = std::string(WARDLINE_TEST_SUPPORT_DIR) + "/smtp_server.py";
    const std::string spool = spool_.string();
    std::vector<std::string> args = {python, script,    spool,
                                     kLogin, kPassword, BehaviourName(behaviour)};
    // These pointers point into `args`, which must outlive the `posix_spawn` call.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that the child's exit gives `ReadPort` EOF at once
    // instead of a 20-second wait.
    close(out[1]);
    if (spawned != 0) pid_ = -1;
    if (pid_ > 0) port_ = ReadPort(out[0]);
    close(out[0]);
}

SmtpServer::~SmtpServer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    if (!spool_.empty()) std::filesystem::remove_all(spool_, ignored);
}

std::vector<ReceivedMail> SmtpServer::Messages() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // A missing spool leaves `error` set and the loop empty. ".part" files are still being written
    // and are left out.
    for (const auto& entry : std::filesystem::directory_iterator(spool_, error))
        if (entry.path().extension() != ".part") files.push_back(entry.path());
    // Messages come back in the sort order of their file names.
    std::sort(files.begin(), files.end());
    std::vector<ReceivedMail> mails;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        ReceivedMail mail;
        // The key is the text before the first space. An "auth" value holds the mechanism, then a
        // space and the login, and unknown keys are ignored. The first empty line ends the key
        // lines, and everything after it becomes `content`.
        for (std::string line; std::getline(in, line) && !line.empty();) {
            const size_t space = line.find(' ');
            const std::string key = line.substr(0, space);
            const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            if (key == "mail_from") {
                mail.mailFrom = value;
            } else if (key == "rcpt_to") {
                mail.rcptTo.push_back(value);
            } else if (key == "auth") {
                const size_t split = value.find(' ');
                mail.authMechanism = value.substr(0, split);
                if (split != std::string::npos) mail.authLogin = value.substr(split + 1);
            }
        }
        std::ostringstream content;
        content << in.rdbuf();
        mail.content = content.str();
        mails.push_back(mail);
    }
    return mails;
}

// Returns the last list read. When the bound passes first, that list holds fewer than `count`
// messages.
std::vector<ReceivedMail> SmtpServer::WaitForMessages(size_t count,
                                                      std::chrono::milliseconds bound) const {
    std::vector<ReceivedMail> mails;
    WaitUntil(
        [&] {
            mails = Messages();
            return mails.size() >= count;
        },
        bound);
    return mails;
}

// Binding to port 0 makes the kernel pick a free loopback port. Closing the socket leaves nothing
// listening there, though another process may take the port later. A failed bind returns 0.
std::uint16_t UnusedLocalPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}
