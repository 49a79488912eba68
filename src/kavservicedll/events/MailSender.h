// The service's own SMTP client: one plain-text message per object, over an unencrypted
// connection, always logging in with AUTH LOGIN. Every step of the exchange (connecting, one
// command, one reply line) is bounded by 10 seconds, so a server that is down, slow, trickling
// or gone away never holds the caller longer than that per step. Failures are thrown as ECSmtp; its
// two callers catch everything it throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/winsock.h"

// What failed, as a number; callers never tell the numbers apart, tests and the log do.
struct ECSmtp {
    enum Code : int {
        kWsaStartup = 100,
        kWsaVersion = 101,
        kSendFailed = 102,
        kReceiveFailed = 103,
        kConnectFailed = 104,
        kServerNotResolved = 105,
        kNoSocket = 106,
        kNoHostName = 107,
        kNoNonBlocking = 108,
        kWaitFailed = 109,
        kNoSenderAddress = 201,
        kNoRecipient = 203,
        kNoLogin = 204,
        kNoPassword = 205,
        kNullRecipient = 206,
        kMailFromRefused = 300,
        kEhloRefused = 301,
        kAuthLoginRefused = 302,
        kDataRefused = 303,
        kQuitRefused = 304,
        kRecipientCount = 305,
        kMessageRefused = 306,
        kBadGreeting = 401,
        kTimeout = 402,
        kConnectTimeout = 403,
        kAuthFailed = 406,
        kAuthNotAccepted = 407,
        kOutOfMemory = 408,
    };
    int code;
};

class CMailSender {
public:
    // The X-Mailer the setter without a value gives.
    static constexpr std::string_view kDefaultXMailer = "Mailer/0.1 (Windows;)";
    // Connecting, sending one command and reading one reply line each end after this.
    static constexpr int kWaitMs = 10000;
    static constexpr size_t kBufferSize = 10240;

    // Allocates the two buffers and starts the sockets library (version 2.2); throws 408, 100
    // or 101.
    CMailSender();
    ~CMailSender();
    CMailSender(const CMailSender&) = delete;
    CMailSender& operator=(const CMailSender&) = delete;

    // A host name or dotted IPv4 address; port 0 means the system's "mail" service port, or 25.
    void SetSMTPServer(std::string_view server, std::uint16_t port = 0);
    void SetLogin(std::string_view login) { login_ = login; }
    void SetPassword(std::string_view password) { password_ = password; }
    void SetSenderName(std::string_view name) { senderName_ = name; }
    void SetSenderMail(std::string_view address) { senderMail_ = address; }
    void SetReplyTo(std::string_view address) { replyTo_ = address; }
    void SetSubject(std::string_view subject) { subject_ = subject; }
    void SetXMailer() { xMailer_ = kDefaultXMailer; }
    void SetXMailer(std::string_view mailer) { xMailer_ = mailer; }
    // 2 high, 3 normal, 4 low; any other value is written as normal.
    void SetXPriority(int priority) { priority_ = priority; }

    // One recipient whose address is the whole text (several addresses in it are not split);
    // a null address throws 206.
    void AddRecipient(const char* address);
    void AddCCRecipient(const char* address);
    void AddBCCRecipient(const char* address);
    void AddMsgLine(std::string_view line) { body_.emplace_back(line); }

    // The whole SMTP exchange; throws ECSmtp on any failure, after which the object is spent.
    void Send();

private:
    using Recipients = std::vector<std::pair<std::string, std::string>>;  // name, address

    void Connect();
    // Formats into the send buffer (cut to its size) and sends it.
    void SendCommand(const char* format, std::string_view argument = {});
    void SendBufferText();
    // Reads one reply line into the receive buffer; its code (the first three characters).
    int ReceiveLine();
    // Waits until the socket can be written (or read), at most until `deadline`.
    void WaitFor(bool write, std::chrono::steady_clock::time_point deadline);
    void FormatHeader();
    void SendBody();
    void AddTo(Recipients& list, const char* address);
    static std::string ListText(const Recipients& list);

    std::unique_ptr<char[]> sendBuffer_;
    std::unique_ptr<char[]> receiveBuffer_;
    bool wsaStarted_ = false;
    plat::winsock::SOCKET socket_ = plat::winsock::INVALID_SOCKET;

    std::string server_;
    std::uint16_t port_ = 0;
    std::string login_;
    std::string password_;
    std::string senderName_;
    std::string senderMail_;
    std::string replyTo_;
    std::string subject_;
    std::string xMailer_;
    int priority_ = 3;
    Recipients to_;
    Recipients cc_;
    Recipients bcc_;
    std::vector<std::string> body_;
};
