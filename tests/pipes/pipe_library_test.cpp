// The pipe library through its exports, with real servers and clients on a temporary model.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/global_memory.h"
#include "platform/pipe.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/unix_socket.h"
#include "qor/pipes/QORNamedPipesClient.h"
#include "support/command.h"
#include "support/temp_machine.h"

using namespace std::chrono_literals;

namespace {

constexpr char16_t kServicePipe[] = u"\\\\.\\pipe\\kav.service.0.4F78";

// What a test server saw and what it answers with.
struct ServerState {
    std::mutex lock;
    std::vector<std::vector<std::uint8_t>> requests;
    std::vector<std::uint32_t> peerProcesses;
    qorpipes::HRESULT result = 0;
    std::u16string replyText;  // sent as the callback's own block when not empty

    size_t Count() {
        std::lock_guard guard(lock);
        return requests.size();
    }
};

size_t WideBytes(const std::vector<std::uint8_t>& request) {
    // The library puts two zero bytes after what it received.
    return request.size() - 2;
}

qorpipes::HRESULT Record(const void* request, plat::memory::HGLOBAL* reply,
                         std::uint32_t* replyBytes, void* context) {
    auto& state = *static_cast<ServerState*>(context);
    const auto* text = static_cast<const char16_t*>(request);
    size_t chars = 0;
    while (text[chars] != u'\0') ++chars;
    {
        std::lock_guard guard(state.lock);
        const auto* bytes = static_cast<const std::uint8_t*>(request);
        state.requests.emplace_back(bytes, bytes + (chars + 1) * 2 + 2);
        std::uint32_t pid = 0, uid = 0;
        if (KavGetPipeRequestPeer(&pid, &uid)) state.peerProcesses.push_back(pid);
    }
    if (!state.replyText.empty()) {
        const size_t size = (state.replyText.size() + 1) * 2;
        *reply = plat::memory::GlobalAlloc(plat::memory::GMEM_MOVEABLE, size);
        std::memcpy(plat::memory::GlobalLock(*reply), state.replyText.c_str(), size);
        plat::memory::GlobalUnlock(*reply);
        *replyBytes = static_cast<std::uint32_t>(size);
    }
    return state.result;
}

struct Pieces {
    std::vector<std::uint32_t> sizes;
    std::u16string text;
};

void CollectPiece(const char16_t* chunk, std::uint32_t chars, void* context) {
    auto& pieces = *static_cast<Pieces*>(context);
    pieces.sizes.push_back(chars);
    pieces.text.append(chunk, chars);
}

// A client of a pipe at the level of its socket, to send a request as slowly as it likes or
// to leave its reply untaken: the message's 32-bit length, then its bytes.
class RawClient {
public:
    explicit RawClient(const std::filesystem::path& socket)
        : fd_(plat::unixsock::ConnectStream(socket)) {
        // A generous limit on every read, so that a test whose server never answers ends.
        const timeval limit{60, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    // Whether the server took this client into an instance.
    bool Taken() {
        char taken = 0;
        return fd_.get() >= 0 && plat::unixsock::ReadAll(fd_.get(), &taken, 1);
    }
    bool SendLength(std::uint32_t bytes) { return Send(&bytes, sizeof bytes); }
    bool Send(const void* data, size_t size) {
        return plat::unixsock::WriteAll(fd_.get(), data, size);
    }
    // One whole reply message as text, or nothing when the connection ended before it did.
    std::optional<std::u16string> ReadReply() {
        std::uint32_t bytes = 0;
        if (!plat::unixsock::ReadAll(fd_.get(), &bytes, sizeof bytes)) return std::nullopt;
        std::u16string text(bytes / 2, u'\0');
        if (!plat::unixsock::ReadAll(fd_.get(), text.data(), bytes)) return std::nullopt;
        return text;
    }
    // Whether the server ended the connection: the next read finds its end, not a timeout.
    bool ClosedByServer() {
        char byte = 0;
        return ::recv(fd_.get(), &byte, 1, 0) == 0;
    }

private:
    plat::UniqueFd fd_;
};

class PipeLibraryTest : public ::testing::Test {
protected:
    void TearDown() override { KavStopPipeServer(); }

    void StartService() { ASSERT_EQ(KavStartPipeServer(u"service", &Record, &state_), 0); }
    // The server creates its pipe on its own thread; a send before that finds nobody.
    void WaitForPipe(const char* file) {
        ASSERT_TRUE(WaitUntil(
            [&] { return std::filesystem::exists(machine_.root() / "pipe" / file); }, 30s));
    }

    std::filesystem::path ServiceSocket() const {
        return machine_.root() / "pipe" / "KAV.SERVICE.0.4F78";
    }

    TempMachine machine_;
    ServerState state_;
};

TEST_F(PipeLibraryTest, StartTwiceIsRefusedAndStopThenStartServesAgain) {
    EXPECT_EQ(KavStopPipeServer(), qorpipes::kFalse) << "stopping a server never started";
    StartService();
    EXPECT_EQ(KavStartPipeServer(u"service", &Record, &state_), qorpipes::kAlreadyRunning);
    EXPECT_EQ(KavStopPipeServer(), 0);
    EXPECT_EQ(KavStopPipeServer(), qorpipes::kFalse);
    EXPECT_FALSE(std::filesystem::exists(machine_.root() / "pipe" / "KAV.SERVICE.0.4F78"))
        << "a stopped server left its pipe";
    StartService();
    WaitForPipe("KAV.SERVICE.0.4F78");
    std::u16string reply;
    EXPECT_EQ(KavSendPipeRequest3(u"service", u"ping", 10, reply), 0);
    EXPECT_EQ(reply, std::u16string(u"OK:00000000\0", 12));
}

TEST_F(PipeLibraryTest, SendingWhereNobodyServesFailsAtOnce) {
    EXPECT_EQ(KavSendPipeRequest(u"service", u"GET:LISTALL", nullptr, nullptr),
              static_cast<qorpipes::HRESULT>(0x80070002));
    EXPECT_EQ(KavSendPipeRequest(u"\\\\.\\pipe\\kav.nobody.0.4F78", u"x", nullptr, nullptr),
              static_cast<qorpipes::HRESULT>(0x80070002));
}

TEST_F(PipeLibraryTest, TheDefaultReplyCarriesTheCallbacksResult) {
    StartService();
    WaitForPipe("KAV.SERVICE.0.4F78");
    struct Case {
        qorpipes::HRESULT result;
        std::u16string reply;
    };
    for (const Case& c : {Case{0, u"OK:00000000"},
                          Case{static_cast<qorpipes::HRESULT>(0x80070005), u"FAILED:80070005"},
                          Case{1, u"OK:00000001"}}) {
        state_.result = c.result;
        Pieces pieces;
        EXPECT_EQ(KavSendPipeRequest(u"service", u"x", &CollectPiece, &pieces), c.result)
            << plat::text::ToUtf8(c.reply);
        EXPECT_EQ(pieces.text, c.reply + u'\0');
    }
}

TEST_F(PipeLibraryTest, TheSendersResultIsTheHexNumberAfterTheFirstColonOfAShortReply) {
    StartService();
    WaitForPipe("KAV.SERVICE.0.4F78");
    struct Case {
        std::u16string reply;
        std::uint32_t result;
    };
    const Case cases[] = {
        {u"ERROR: CMD NOT IMPLEMENTED", 0xC},  // " C" then a space ends the digits
        {u"OK|REBOOT", 0},                     // no colon
        {u"OK:0x1f", 0x1F},
        {u"X: -5", 0xFFFFFFFB},
        {u"X:123456789", 0xFFFFFFFF},  // beyond 32 bits
        {u"X:zz", 0},
        {u"X:" + std::u16string(1100, u'1'), 0},  // 2048 bytes or more: not a result
    };
    for (const Case& c : cases) {
        state_.replyText = c.reply;
        EXPECT_EQ(
            static_cast<std::uint32_t>(KavSendPipeRequest(u"service", u"x", nullptr, nullptr)),
            c.result)
            << plat::text::ToUtf8(c.reply.substr(0, 20));
    }
}

TEST_F(PipeLibraryTest, ALongRequestArrivesWholeAndALongReplyInPiecesOf4096Characters) {
    StartService();
    WaitForPipe("KAV.SERVICE.0.4F78");
    std::u16string request(4999, u'r');  // 10000 bytes with the terminator
    for (size_t i = 0; i < request.size(); ++i) request[i] = u'a' + i % 26;
    std::u16string reply(9999, u'q');  // 20000 bytes with the terminator
    reply[0] = u'<';
    reply.back() = u'>';
    state_.replyText = reply;

    Pieces pieces;
    KavSendPipeRequest(u"service", request.c_str(), &CollectPiece, &pieces);

    ASSERT_EQ(state_.requests.size(), 1u);
    ASSERT_EQ(WideBytes(state_.requests[0]), 10000u);
    EXPECT_EQ(0, std::memcmp(state_.requests[0].data(), request.c_str(), 10000));
    EXPECT_EQ(pieces.sizes, (std::vector<std::uint32_t>{4096, 4096, 1808}));
    EXPECT_EQ(pieces.text, reply + u'\0');
}

TEST_F(PipeLibraryTest, TwoClientsAreServedWhileAThirdWaitsForAFreeInstance) {
    StartService();
    WaitForPipe("KAV.SERVICE.0.4F78");
    // Two raw clients hold both instances without asking anything.
    plat::pipe::Connection first, second;
    ASSERT_EQ(plat::pipe::Open(kServicePipe, first), 0u);
    ASSERT_EQ(plat::pipe::Open(kServicePipe, second), 0u);

    std::atomic<bool> thirdDone{false};
    std::u16string thirdReply;
    std::thread third([&] {
        KavSendPipeRequest3(u"service", u"third", 12, thirdReply);
        thirdDone = true;
    });
    // Both connected clients are served while the third still waits outside.
    const char16_t ask[] = u"held";
    for (plat::pipe::Connection* client : {&first, &second}) {
        ASSERT_EQ(client->WriteMessage(ask, sizeof ask), 0u);
        char16_t answer[32] = {};
        plat::DWORD read = 0;
        ASSERT_EQ(client->ReadMessage(answer, sizeof answer - 2, read), 0u);
        EXPECT_EQ(std::u16string(answer), u"OK:00000000");
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(thirdDone) << "a third client was taken while two instances were held";
    EXPECT_EQ(state_.Count(), 2u);

    first.Close();  // frees an instance for the waiting client
    EXPECT_TRUE(WaitUntil([&] { return thirdDone.load(); }, 60s));
    third.join();
    EXPECT_EQ(thirdReply, std::u16string(u"OK:00000000\0", 12));
    ASSERT_EQ(state_.Count(), 3u);
    EXPECT_EQ(state_.peerProcesses.back(), static_cast<std::uint32_t>(getpid()));
}

// A client may send any number of bytes; the callback reads UTF-16 units up to a zero one. An
// odd last byte is the low half of the last unit, and the text ends right after it, whatever an
// earlier, longer request of the same connection left in the server's buffer.
TEST_F(PipeLibraryTest, ARequestOfAnOddByteCountEndsRightAfterItsLastByte) {
    struct Texts {
        std::mutex lock;
        std::vector<std::u16string> seen;
    } texts;
    const auto recordText = [](const void* request, plat::memory::HGLOBAL*, std::uint32_t*,
                               void* context) -> qorpipes::HRESULT {
        std::u16string text;
        const auto* bytes = static_cast<const std::uint8_t*>(request);
        for (size_t i = 0;; i += 2) {
            char16_t unit;
            std::memcpy(&unit, bytes + i, sizeof unit);
            if (unit == u'\0' || text.size() > 200) break;
            text += unit;
        }
        auto& state = *static_cast<Texts*>(context);
        std::lock_guard guard(state.lock);
        state.seen.push_back(text);
        return 0;
    };
    ASSERT_EQ(KavStartPipeServer(u"service", recordText, &texts), 0);
    WaitForPipe("KAV.SERVICE.0.4F78");
    plat::pipe::Connection client;
    ASSERT_EQ(plat::pipe::Open(kServicePipe, client), 0u);
    const std::string longer(100, 'x');
    const std::string odd = "abc";
    for (const std::string* message : {&longer, &odd}) {
        ASSERT_EQ(client.WriteMessage(message->data(), static_cast<plat::DWORD>(message->size())),
                  0u);
        char16_t answer[32] = {};
        plat::DWORD read = 0;
        ASSERT_EQ(client.ReadMessage(answer, sizeof answer - 2, read), 0u);
    }
    std::lock_guard guard(texts.lock);
    ASSERT_EQ(texts.seen.size(), 2u);
    EXPECT_EQ(texts.seen[0], std::u16string(50, u'\u7878'));
    EXPECT_EQ(texts.seen[1], std::u16string({u'\u6261', u'\u0063'}));
}

// One client sends its request a byte at a time; another asks meanwhile and is answered
// before the slow request is complete, which is then answered too.
TEST_F(PipeLibraryTest, AClientThatTricklesItsRequestHoldsUpNobodyElse) {
    StartService();
    WaitForPipe("KAV.SERVICE.0.4F78");
    RawClient trickler(ServiceSocket());
    ASSERT_TRUE(trickler.Taken());
    const std::u16string slow(100, u's');
    const auto* bytes = reinterpret_cast<const char*>(slow.c_str());
    const size_t size = (slow.size() + 1) * 2;
    ASSERT_TRUE(trickler.SendLength(static_cast<std::uint32_t>(size)));

    // All but the last byte, one at a time, until the other client has its answer.
    std::atomic<bool> quickAnswered{false};
    std::atomic<size_t> trickled{0};
    std::thread trickle([&] {
        while (!quickAnswered && trickled + 1 < size) {
            ASSERT_TRUE(trickler.Send(bytes + trickled, 1));
            ++trickled;
            std::this_thread::sleep_for(30ms);
        }
    });
    std::u16string quickReply;
    EXPECT_EQ(KavSendPipeRequest3(u"service", u"quick", 12, quickReply), 0);
    const size_t trickledWhenAnswered = trickled;
    quickAnswered = true;
    trickle.join();
    EXPECT_EQ(quickReply, std::u16string(u"OK:00000000\0", 12));
    EXPECT_LT(trickledWhenAnswered + 1, size) << "the quick client waited for the slow request";

    ASSERT_TRUE(trickler.Send(bytes + trickled, size - trickled));
    EXPECT_EQ(trickler.ReadReply(), std::u16string(u"OK:00000000\0", 12));
    ASSERT_EQ(state_.Count(), 2u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(state_.requests[0].data())),
              u"quick");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(state_.requests[1].data())), slow);
}

// Two clients hold both instances without ever finishing a request: one never sends, one
// stops half-way. They lose their instances, and a third client is answered.
TEST_F(PipeLibraryTest, ClientsThatNeverFinishARequestLoseTheirInstances) {
    StartService();
    WaitForPipe("KAV.SERVICE.0.4F78");
    RawClient idle(ServiceSocket()), stalled(ServiceSocket());
    ASSERT_TRUE(idle.Taken());
    ASSERT_TRUE(stalled.Taken());
    ASSERT_TRUE(stalled.SendLength(100));
    ASSERT_TRUE(stalled.Send("ab", 2));

    std::atomic<bool> thirdDone{false};
    std::u16string thirdReply;
    std::thread third([&] {
        KavSendPipeRequest3(u"service", u"third", 12, thirdReply);
        thirdDone = true;
    });
    const bool answered = WaitUntil([&] { return thirdDone.load(); }, 120s);
    if (!answered) KavStopPipeServer();  // lets the waiting client go
    third.join();
    ASSERT_TRUE(answered) << "two clients that never finish kept the third out";
    EXPECT_EQ(thirdReply, std::u16string(u"OK:00000000\0", 12));
    EXPECT_TRUE(idle.ClosedByServer());
    EXPECT_TRUE(stalled.ClosedByServer());
    EXPECT_EQ(state_.Count(), 1u);
}

// A reply far larger than a socket holds, to a client that does not read it yet: another
// client is answered meanwhile, and the first still gets its whole reply when it reads.
TEST_F(PipeLibraryTest, AClientThatLeavesItsReplyUntakenHoldsUpNobodyElse) {
    StartService();
    WaitForPipe("KAV.SERVICE.0.4F78");
    state_.replyText = std::u16string(4 << 20, u'r');  // 8 MiB
    RawClient slowReader(ServiceSocket());
    ASSERT_TRUE(slowReader.Taken());
    const char16_t ask[] = u"big";
    ASSERT_TRUE(slowReader.SendLength(sizeof ask));
    ASSERT_TRUE(slowReader.Send(ask, sizeof ask));
    ASSERT_TRUE(WaitUntil([&] { return state_.Count() == 1; }, 60s));

    std::u16string quickReply;
    KavSendPipeRequest3(u"service", u"quick", 12, quickReply);
    EXPECT_EQ(quickReply.size(), state_.replyText.size() + 1);
    const std::optional<std::u16string> slowReply = slowReader.ReadReply();
    ASSERT_TRUE(slowReply) << "the reply was cut off";
    EXPECT_EQ(*slowReply, state_.replyText + u'\0');
}

TEST_F(PipeLibraryTest, ARequestBeyond16MiBEndsItsConnectionAndTheServerGoesOn) {
    StartService();
    WaitForPipe("KAV.SERVICE.0.4F78");
    std::vector<char16_t> huge(qorpipes::kMaxRequestBytes / 2 + 8, u'h');
    huge.back() = u'\0';
    Pieces pieces;
    const qorpipes::HRESULT result =
        KavSendPipeRequest2(u"service", huge.data(), static_cast<std::uint32_t>(huge.size() * 2),
                            &CollectPiece, &pieces);
    EXPECT_TRUE(result < 0 || result == 0) << result;
    EXPECT_TRUE(pieces.text.empty()) << "an oversized request got a reply";
    EXPECT_TRUE(state_.requests.empty()) << "an oversized request reached the callback";

    std::u16string reply;
    EXPECT_EQ(KavSendPipeRequest3(u"service", u"after", 12, reply), 0);
    EXPECT_EQ(state_.requests.size(), 1u);
}

TEST_F(PipeLibraryTest, PipeNamesAndTheModesOfTheirSockets) {
    struct Case {
        const char16_t* name;
        const char* file;  // session 0 for "service" alone; the model's console session is 1
        const char16_t* fullPath;
        mode_t mode;
    };
    const Case cases[] = {
        {u"service", "KAV.SERVICE.0.4F78", u"\\\\.\\pipe\\kav.service.0.4F78", 0666},
        {u"Service", "KAV.SERVICE.1.4F78", u"\\\\.\\pipe\\kav.Service.1.4F78", 0600},
        {u"notifier", "KAV.NOTIFIER.1.4F78", u"\\\\.\\pipe\\kav.notifier.1.4F78", 0600},
    };
    const mode_t previousMask = ::umask(0);  // a mode must not come from the umask
    for (const Case& c : cases) {
        ASSERT_EQ(KavStartPipeServer(c.name, &Record, &state_), 0);
        WaitForPipe(c.file);
        struct stat info {};
        ASSERT_EQ(::stat((machine_.root() / "pipe" / c.file).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.file;
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(KavSendPipeRequest(c.fullPath, u"x", nullptr, nullptr), 0) << c.file;
        EXPECT_EQ(KavSendPipeRequest(c.name, u"x", nullptr, nullptr), 0) << c.file;
        ASSERT_EQ(KavStopPipeServer(), 0);
    }
    ::umask(previousMask);
    EXPECT_EQ(state_.requests.size(), 6u);
}

TEST_F(PipeLibraryTest, TheLauncherAnnouncesTheNewProcessBeforeItRunsAndReturnsItsExitCode) {
    StartService();
    WaitForPipe("KAV.SERVICE.0.4F78");
    const std::filesystem::path pidFile = machine_.root() / "launched.pid";
    std::u16string commandLine =
        plat::text::ToUtf16("sh -c \"echo $$ > '" + pidFile.string() + "'; exit 7\"");
    EXPECT_EQ(RunTrustedProcessAndWaitForExitCode(commandLine.data(), 0xFFFFFFFF), 7u);
    std::ifstream in(pidFile);
    std::string pid;
    in >> pid;
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(state_.requests.size(), 1u);
    const auto* text = reinterpret_cast<const char16_t*>(state_.requests[0].data());
    EXPECT_EQ(std::u16string(text), u"PUT:TRUSTED:" + plat::text::ToUtf16(pid));
}

// Programs the caller does not wait for, or stops waiting for, are still collected when they
// end: none stays a zombie of the calling process, and a caller that waits still gets its code.
TEST_F(PipeLibraryTest, TheLauncherLeavesNoZombieOfProgramsNobodyWaitsFor) {
    StartService();
    WaitForPipe("KAV.SERVICE.0.4F78");
    struct Case {
        const char* commandLine;
        std::uint32_t timeoutMs;
    } const cases[] = {
        {"sh -c \"exit 3\"", 0},  // not waited for at all
        {"true", 0},
        {"sh -c \"sleep 0.5\"", 1},  // still running when the wait gives up
        {"sh -c \"sleep 0.2; exit 9\"", 0},
    };
    for (const Case& c : cases) {
        std::u16string commandLine = plat::text::ToUtf16(c.commandLine);
        EXPECT_EQ(RunTrustedProcessAndWaitForExitCode(commandLine.data(), c.timeoutMs), 0xFFFFFFFFu)
            << c.commandLine;
    }
    std::u16string waited = u"sh -c \"exit 5\"";
    EXPECT_EQ(RunTrustedProcessAndWaitForExitCode(waited.data(), 0xFFFFFFFF), 5u);

    // Each launch announced its process id; an ended process that nobody collected would keep
    // its /proc entry as a zombie.
    std::vector<std::string> pids;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto* text = reinterpret_cast<const char16_t*>(state_.requests.at(i).data());
        pids.push_back(plat::text::ToUtf8(std::u16string(text).substr(12)));
    }
    for (const std::string& pid : pids)
        EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists("/proc/" + pid); }, 60s))
            << "process " << pid << " left a zombie";
}

TEST_F(PipeLibraryTest, TheLauncherSendsNothingForAProgramThatCannotStart) {
    StartService();
    WaitForPipe("KAV.SERVICE.0.4F78");
    for (std::u16string commandLine :
         {std::u16string(u"C:\\Windows\\nothing-here.exe"),
          std::u16string(u"no-such-program-anywhere --x"), std::u16string(u"   ")}) {
        EXPECT_EQ(RunTrustedProcessAndWaitForExitCode(commandLine.data(), 0xFFFFFFFF), 0xFFFFFFFFu);
    }
    EXPECT_TRUE(state_.requests.empty());
}

}  // namespace
