#include "kavservicedll/events/MailSender.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "kavservicedll/core/Base64.h"
#include "platform/time.h"

namespace ws = plat::winsock;

namespace {

constexpr std::uint16_t kDefaultSmtpPort = 25;
constexpr size_t kMaxHostName = 255;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

[[noreturn]] void Throw(ECSmtp::Code code) {
    throw ECSmtp{code};
}

// One wait of the exchange covers a whole command sent or a whole reply line read, so that a
// server trickling a byte now and then cannot hold the caller for longer than that.
std::chrono::steady_clock::time_point WaitDeadline() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(CMailSender::kWaitMs);
}

// A body line made safe to send: every line in it that begins with a dot gets a second one,
// so that no text of a device or user can end the message early and speak SMTP itself. The
// server takes the extra dots off again.
std::string DotStuffed(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    bool lineStart = true;
    for (const char c : line) {
        if (lineStart && c == '.') out.push_back('.');
        out.push_back(c);
        lineStart = c == '\n';
    }
    return out;
}

}  // namespace

CMailSender::CMailSender() {
    // The buffers first: a constructor that throws runs no destructor, so nothing may be left
    // started when it does.
    sendBuffer_.reset(new (std::nothrow) char[kBufferSize]);
    receiveBuffer_.reset(new (std::nothrow) char[kBufferSize]);
    if (!sendBuffer_ || !receiveBuffer_) Throw(ECSmtp::kOutOfMemory);
    sendBuffer_[0] = receiveBuffer_[0] = '\0';
    ws::WSADATA data;
    if (ws::WSAStartup(ws::MAKEWORD(2, 2), data) != 0) Throw(ECSmtp::kWsaStartup);
    if (data.wVersion != ws::MAKEWORD(2, 2)) {
        ws::WSACleanup();
        Throw(ECSmtp::kWsaVersion);
    }
    wsaStarted_ = true;
}

CMailSender::~CMailSender() {
    if (socket_ != ws::INVALID_SOCKET) ws::closesocket(socket_);
    if (wsaStarted_) ws::WSACleanup();
}

void CMailSender::SetSMTPServer(std::string_view server, std::uint16_t port) {
    server_ = server;
    port_ = port;
}

void CMailSender::AddTo(Recipients& list, const char* address) {
    if (!address) Throw(ECSmtp::kNullRecipient);
    list.emplace_back(std::string(), address);
}

void CMailSender::AddRecipient(const char* address) {
    AddTo(to_, address);
}

void CMailSender::AddCCRecipient(const char* address) {
    AddTo(cc_, address);
}

void CMailSender::AddBCCRecipient(const char* address) {
    AddTo(bcc_, address);
}

void CMailSender::Connect() {
    socket_ = ws::socket_tcp4();
    if (socket_ == ws::INVALID_SOCKET) Throw(ECSmtp::kNoSocket);
    std::uint16_t port = port_;
    if (port == 0) port = ws::getservbyname_tcp("mail");
    if (port == 0) port = kDefaultSmtpPort;

    std::uint32_t address = ws::inet_addr(server_);
    if (address == ws::INADDR_NONE && !ws::gethostbyname(server_, address)) {
        ws::closesocket(std::exchange(socket_, ws::INVALID_SOCKET));
        Throw(ECSmtp::kServerNotResolved);
    }

    if (ws::ioctlsocket_fionbio(socket_, true) != 0) Throw(ECSmtp::kNoNonBlocking);
    if (ws::connect(socket_, address, port) == 0) return;
    if (ws::WSAGetLastError() != ws::WSAEWOULDBLOCK) Throw(ECSmtp::kConnectFailed);
    bool writable = false, failed = false;
    const int ready = ws::select(socket_, nullptr, &writable, &failed, kWaitMs);
    if (ready == 0) Throw(ECSmtp::kConnectTimeout);
    if (ready == ws::SOCKET_ERROR || failed || !writable) Throw(ECSmtp::kWaitFailed);
}

void CMailSender::WaitFor(bool write, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) Throw(ECSmtp::kTimeout);
    bool ready = false;
    const int result = ws::select(socket_, write ? nullptr : &ready, write ? &ready : nullptr,
                                  nullptr, static_cast<int>(left.count()));
    if (result == 0) Throw(ECSmtp::kTimeout);
    if (result == ws::SOCKET_ERROR || !ready) Throw(ECSmtp::kWaitFailed);
}

void CMailSender::SendCommand(const char* prefix, std::string_view argument) {
    std::string command(prefix);
    command.append(argument);
    command.append("\r\n");
    const size_t size = std::min(command.size(), kBufferSize - 1);
    std::memcpy(sendBuffer_.get(), command.data(), size);
    sendBuffer_[size] = '\0';
    SendBufferText();
}

void CMailSender::SendBufferText() {
    const char* text = sendBuffer_.get();
    size_t left = std::strlen(text);
    const auto deadline = WaitDeadline();
    while (left > 0) {
        WaitFor(true, deadline);
        const int sent = ws::send(socket_, text, static_cast<int>(left));
        if (sent == ws::SOCKET_ERROR) {
            if (ws::WSAGetLastError() == ws::WSAEWOULDBLOCK) continue;
            Throw(ECSmtp::kSendFailed);
        }
        text += sent;
        left -= static_cast<size_t>(sent);
    }
}

int CMailSender::ReceiveLine() {
    char* line = receiveBuffer_.get();
    size_t size = 0;
    const auto deadline = WaitDeadline();
    for (;;) {
        if (size == kBufferSize - 1) Throw(ECSmtp::kOutOfMemory);
        WaitFor(false, deadline);
        const int got = ws::recv(socket_, line + size, 1);
        if (got == ws::SOCKET_ERROR && ws::WSAGetLastError() == ws::WSAEWOULDBLOCK) continue;
        // A server that closed the connection reads as ready with nothing to read for ever;
        // that is a failed receive, not something to wait on.
        if (got <= 0) Throw(ECSmtp::kReceiveFailed);
        if (line[size++] == '\n') break;
    }
    line[size] = '\0';
    if (size < 3) return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string CMailSender::ListText(const Recipients& list) {
    std::string text;
    for (const auto& [name, address] : list) {
        if (!text.empty()) text.push_back(',');
        text.append(name).append("<").append(address).append(">");
    }
    return text;
}

void CMailSender::FormatHeader() {
    plat::time::SYSTEMTIME now;
    plat::time::GetLocalTime(now);
    char date[64];
    std::snprintf(date, sizeof date, "Date: %02d %s %04d %02d:%02d:%02d\r\n", now.wDay,
                  kMonths[(now.wMonth + 11) % 12], now.wYear, now.wHour, now.wMinute, now.wSecond);
    std::string header(date);
    header.append("From: ").append(senderName_).append(" <").append(senderMail_).append(">\r\n");
    if (!xMailer_.empty()) header.append("X-Mailer: ").append(xMailer_).append("\r\n");
    if (!replyTo_.empty()) header.append("Reply-To: ").append(replyTo_).append("\r\n");
    switch (priority_) {
        case 2:
            header.append("X-Priority: 2 (High)\r\n");
            break;
        case 4:
            header.append("X-Priority: 4 (Low)\r\n");
            break;
        default:
            header.append("X-Priority: 3 (Normal)\r\n");
    }
    header.append("To: ").append(ListText(to_)).append("\r\n");
    if (!cc_.empty()) header.append("Cc: ").append(ListText(cc_)).append("\r\n");
    // Blind copies get their RCPT TO only: a Bcc line would show them to every recipient.
    if (subject_.empty())
        header.append("Subject:  \r\n");
    else
        header.append("Subject: ").append(subject_).append("\r\n");
    header.append(
        "MIME-Version: 1.0\r\nContent-type: text/plain; charset=US-ASCII\r\n"
        "Content-Transfer-Encoding: 7bit\r\n\r\n");
    const size_t size = std::min(header.size(), kBufferSize - 1);
    std::memcpy(sendBuffer_.get(), header.data(), size);
    sendBuffer_[size] = '\0';
}

void CMailSender::SendBody() {
    if (body_.empty()) SendCommand(" ");
    for (const std::string& line : body_) SendCommand("", DotStuffed(line));
}

void CMailSender::Send() {
    Connect();
    if (ReceiveLine() != 220) Throw(ECSmtp::kBadGreeting);

    std::string host;
    if (ws::gethostname(host) != 0) Throw(ECSmtp::kNoHostName);
    if (host.size() > kMaxHostName) host.resize(kMaxHostName);
    if (host.empty()) host = "localhost";
    SendCommand("EHLO ", host);
    if (ReceiveLine() != 250) Throw(ECSmtp::kEhloRefused);

    // The rest of a multi-line EHLO answer is read here, before the answer to AUTH LOGIN.
    SendCommand("AUTH LOGIN");
    int code;
    while ((code = ReceiveLine()) == 250) {
    }
    if (code != 334) Throw(ECSmtp::kAuthLoginRefused);
    if (login_.empty()) Throw(ECSmtp::kNoLogin);
    SendCommand("", Base64Encode(login_));
    if (ReceiveLine() != 334) Throw(ECSmtp::kAuthNotAccepted);
    if (password_.empty()) Throw(ECSmtp::kNoPassword);
    SendCommand("", Base64Encode(password_));
    while ((code = ReceiveLine()) == 334) {
    }
    if (code == 535) Throw(ECSmtp::kAuthFailed);
    if (code != 235) Throw(ECSmtp::kAuthNotAccepted);

    if (senderMail_.empty()) Throw(ECSmtp::kNoSenderAddress);
    SendCommand("MAIL FROM:<", senderMail_ + ">");
    if (ReceiveLine() != 250) Throw(ECSmtp::kMailFromRefused);

    if (to_.empty()) Throw(ECSmtp::kNoRecipient);
    // Every line read here counts one down and every recipient one up: the count ends at 0
    // when the server sent, on the whole, two lines for each recipient.
    long count = static_cast<long>(to_.size());
    for (const auto& recipient : to_) {
        SendCommand("RCPT TO:<", recipient.second + ">");
        do {
            --count;
        } while (ReceiveLine() != 250);
        ++count;
    }
    if (count == 0) Throw(ECSmtp::kRecipientCount);
    for (const Recipients* list : {&cc_, &bcc_}) {
        for (const auto& recipient : *list) {
            SendCommand("RCPT TO:<", recipient.second + ">");
            while (ReceiveLine() != 250) {
            }
        }
    }

    SendCommand("DATA");
    while ((code = ReceiveLine()) == 250) {
    }
    if (code != 354) Throw(ECSmtp::kDataRefused);
    FormatHeader();
    SendBufferText();
    SendBody();
    SendCommand("\r\n.");
    if (ReceiveLine() != 250) Throw(ECSmtp::kMessageRefused);

    SendCommand("QUIT");
    if (ReceiveLine() != 221) Throw(ECSmtp::kQuitRefused);
    ws::closesocket(std::exchange(socket_, ws::INVALID_SOCKET));
}
