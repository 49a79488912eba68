// A real SMTP server on 127.0.0.1 (Debian's aiosmtpd, run by Debian's own python3) for the
// tests of the mailer and of the alerts: it offers AUTH LOGIN without TLS, checks one login,
// and keeps every message it accepts for the test to read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// One accepted message.
struct ReceivedMail {
    std::string mailFrom;
    std::vector<std::string> rcptTo;
    std::string authMechanism;  // "LOGIN" after AUTH LOGIN, empty without a login
    std::string authLogin;
    std::string content;  // header and body as sent, dots taken off again, CR LF kept
    // The value of the first header line named `name` (without regard to case); empty when
    // there is none.
    std::string Header(std::string_view name) const;
    // What follows the header's empty line.
    std::string Body() const;
};

class SmtpServer {
public:
    // How the server misbehaves (see smtp_server.py).
    enum class Behaviour { Good, RefuseAuth, NoAuthLogin, SlowData, CloseInData, Trickle };

    static constexpr char kLogin[] = "alerts@wardline.test";
    static constexpr char kPassword[] = "pa55:word";

    // Starts the server; port() is 0 when it did not come up (the test should fail then).
    explicit SmtpServer(Behaviour behaviour = Behaviour::Good);
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The messages accepted so far, in order.
    std::vector<ReceivedMail> Messages() const;
    // Waits (polling, at most `bound`) until `count` messages are there.
    std::vector<ReceivedMail> WaitForMessages(size_t count, std::chrono::milliseconds bound) const;

private:
    std::filesystem::path spool_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// A TCP port on 127.0.0.1 with nothing listening on it.
std::uint16_t UnusedLocalPort();
