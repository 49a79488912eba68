/*
 * Checks the plat::notify broadcast channel end to end. Encode and Decode must round-trip every
 * field, and Decode must reject any bent or oversized datagram without touching its output. Send
 * must reach each open Listener, and each listener shows up as one socket file in the model's
 * notify folder. The listener tests send through real sockets, sometimes from a forked child made
 * by Spawn, and read back with NextWithin, which compares whole broadcasts as the text Describe
 * builds. Each listener test runs inside its own TempMachine, and the socket-file counts assume no
 * other listener shares that machine's folder.
 */
#include "platform/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/model/model.h"
#include "platform/text.h"
#include "platform/unix_socket.h"
#include "support/child_process.h"
#include "support/temp_machine.h"

namespace {

namespace stdfs = std::filesystem;
using plat::WinError;
using plat::notify::Broadcast;
using plat::notify::Decode;
using plat::notify::Encode;
using plat::notify::Kind;
using plat::notify::Listener;
using Bytes = std::vector<std::uint8_t>;

// Upper bound for a wait that should end at once; it only runs out when a due broadcast never
// arrives, so it sets how long a failing test hangs, not how fast a passing one runs.
constexpr int kPatienceMs = 10'000;
constexpr char16_t kDiskGuid[] = u"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
// Its tail repeats kDiskGuid, so the interface name and the class GUID in InterfaceArrival agree.
constexpr char16_t kStickName[] =
    u"\\\\?\\USBSTOR#Disk&Ven_Kingston&Prod_DT_50&Rev_PMAP#0019E06B9C8F&0#"
    u"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";

Broadcast InterfaceArrival() {
    Broadcast b;
    b.kind = Kind::DeviceChange;
    b.event = plat::notify::DBT_DEVICEARRIVAL;
    b.deviceType = plat::notify::DBT_DEVTYP_DEVICEINTERFACE;
    b.deviceInterfaceName = kStickName;
    b.interfaceClassGuid = kDiskGuid;
    return b;
}

// Sets no kind, so the comparison uses whatever default Broadcast gives it; the listener tests
// vary the unit mask to tell one removal from the next.
Broadcast VolumeRemoval(plat::DWORD unitMask) {
    Broadcast b;
    b.event = plat::notify::DBT_DEVICEREMOVECOMPLETE;
    b.deviceType = plat::notify::DBT_DEVTYP_VOLUME;
    b.unitMask = unitMask;
    return b;
}

Broadcast SessionLogon(plat::DWORD sessionId) {
    Broadcast b;
    b.kind = Kind::SessionChange;
    b.event = plat::notify::WTS_SESSION_LOGON;
    b.sessionId = sessionId;
    return b;
}

// Every field in one comparable text.
std::string Describe(const Broadcast& b) {
    // Joins every field, so two broadcasts compare equal as text when their fields match, and a
    // failing EXPECT_EQ prints both in full.
    return "kind " + std::to_string(static_cast<int>(b.kind)) + " event " +
           std::to_string(b.event) + " type " + std::to_string(b.deviceType) + " mask " +
           std::to_string(b.unitMask) + " session " + std::to_string(b.sessionId) + " name '" +
           plat::text::ToUtf8(b.deviceInterfaceName) + "' guid '" +
           plat::text::ToUtf8(b.interfaceClassGuid) + "'";
}

std::unique_ptr<Listener> OpenListener() {
    WinError error = plat::ERROR_GEN_FAILURE;
    std::unique_ptr<Listener> listener = Listener::Open(error);
    EXPECT_EQ(error, plat::ERROR_SUCCESS);
    EXPECT_NE(listener, nullptr);
    return listener;
}

stdfs::path NotifyFolder() {
    return plat::model::Subfolder("notify");
}

std::vector<stdfs::path> SocketFiles() {
    std::vector<stdfs::path> files;
    for (const auto& entry : stdfs::directory_iterator(NotifyFolder()))
        if (entry.is_socket()) files.push_back(entry.path());
    return files;
}

// The next broadcast within the patience bound, as text; "none" when nothing came.
std::string NextWithin(Listener& listener, int timeoutMs = kPatienceMs) {
    pollfd fd{listener.fd(), POLLIN, 0};
    Broadcast b;
    // Takes an already queued broadcast without polling.
    if (listener.Receive(b)) return Describe(b);
    // A timeout, a poll error or a Receive that still yields nothing all give "none".
    if (poll(&fd, 1, timeoutMs) <= 0 || !listener.Receive(b)) return "none";
    return Describe(b);
}

// Never waits: it reports only what is queued now, so "none" after a NextWithin shows that nothing
// extra was delivered.
std::string Pending(Listener& listener) {
    Broadcast b;
    return listener.Receive(b) ? Describe(b) : "none";
}

TEST(NotifyWireTest, EveryBroadcastSurvivesEncodingAndDecoding) {
    Broadcast nodes;
    nodes.event = plat::notify::DBT_DEVNODES_CHANGED;
    Broadcast longest = InterfaceArrival();
    // 4096 UTF-16 units is the longest name that must still round-trip; the next test shows that
    // 4097 is refused.
    longest.deviceInterfaceName = std::u16string(4096, u'\u00e9');
    Broadcast foreign = InterfaceArrival();
    // Mixes characters inside the BMP with one outside it, which takes a surrogate pair, so the
    // name's length in UTF-16 units and its length in characters differ.
    foreign.deviceInterfaceName = u"\\\\?\\HID#\u6570\u636e\U0001F5B4#x";
    // All-ones values check that 32-bit fields keep their top bit across the wire.
    Broadcast maxima = SessionLogon(0xFFFFFFFF);
    maxima.event = 0xFFFFFFFF;
    const Broadcast cases[] = {
        InterfaceArrival(), VolumeRemoval(0x10), nodes, SessionLogon(3), longest, foreign, maxima};
    for (const Broadcast& original : cases) {
        // Cut to 120 characters, so the 4096-unit name does not flood the trace.
        SCOPED_TRACE(Describe(original).substr(0, 120));
        const Bytes bytes = Encode(original);
        ASSERT_FALSE(bytes.empty());
        Broadcast decoded;
        ASSERT_TRUE(Decode(bytes.data(), bytes.size(), decoded));
        EXPECT_EQ(Describe(decoded), Describe(original));
    }
}

TEST(NotifyWireTest, TextsTooLongForTheWireAreRefused) {
    TempMachine machine;
    Broadcast name = InterfaceArrival();
    // One unit past the 4096 that round-trips above, tried for each of the two texts in turn.
    name.deviceInterfaceName = std::u16string(4097, u'x');
    Broadcast guid = InterfaceArrival();
    guid.interfaceClassGuid = std::u16string(4097, u'x');
    for (const Broadcast& b : {name, guid}) {
        EXPECT_TRUE(Encode(b).empty());
        // Send refuses the same broadcast with ERROR_INVALID_PARAMETER.
        EXPECT_EQ(plat::notify::Send(b), plat::ERROR_INVALID_PARAMETER);
    }
}

// A valid encoding bent into something that is not a broadcast of this version.
struct Malformed {
    const char* name;
    std::function<void(Bytes&)> bend;
};

// The offsets follow the layout these cases assume: a 28-byte header with the version at byte 4,
// the kind at 6, and the name and class GUID lengths at 24 and 26, counted in UTF-16 units; the
// two texts follow the header.
std::vector<Malformed> MalformedCases() {
    // Writes the value little-endian, low byte first.
    auto set16 = [](Bytes& b, size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    return {
        {"empty", [](Bytes& b) { b.clear(); }},
        {"header cut short", [](Bytes& b) { b.resize(27); }},
        {"last text byte missing", [](Bytes& b) { b.pop_back(); }},
        {"one byte too many", [](Bytes& b) { b.push_back(0); }},
        {"odd text length", [](Bytes& b) { b.resize(b.size() - 3); }},
        {"wrong magic", [](Bytes& b) { b[0] = 'X'; }},
        {"newer version", [=](Bytes& b) { set16(b, 4, 2); }},
        {"kind 0", [=](Bytes& b) { set16(b, 6, 0); }},
        {"kind 3", [=](Bytes& b) { set16(b, 6, 3); }},
        {"name longer than the datagram", [=](Bytes& b) { set16(b, 24, 0xFFFF); }},
        {"class GUID longer than the datagram", [=](Bytes& b) { set16(b, 26, 200); }},
        {"lengths above the limit with a matching size",
         [=](Bytes& b) {
             // Keeps only the header and rebuilds the texts so the datagram size agrees with the
             // lengths: 28 + 2 × 4097 = 8222 bytes, which only the per-text limit can reject.
             b.resize(28);
             set16(b, 24, 4097);
             set16(b, 26, 0);
             b.resize(28 + 2 * 4097, 0x41);
         }},
    };
}

TEST(NotifyWireTest, DecodeRejectsMalformedInputAndLeavesTheMessageAlone) {
    const Bytes valid = Encode(InterfaceArrival());
    // A sentinel unlike the valid encoding, so any partial write by a failing Decode shows in the
    // comparison.
    const Broadcast untouched = SessionLogon(77);
    for (const Malformed& c : MalformedCases()) {
        SCOPED_TRACE(c.name);
        Bytes bytes = valid;
        c.bend(bytes);
        // An exactly-sized heap copy, so that a read past its end is a read past an allocation.
        auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), exact.get());
        Broadcast message = untouched;
        EXPECT_FALSE(Decode(exact.get(), bytes.size(), message));
        EXPECT_EQ(Describe(message), Describe(untouched));
    }
    Broadcast message;
    // A null buffer with zero length must also fail rather than decode as an empty broadcast.
    EXPECT_FALSE(Decode(nullptr, 0, message));
}

TEST(NotifyListenerTest, MalformedDatagramsAreSkippedAndTheNextBroadcastStillArrives) {
    TempMachine machine;
    const std::unique_ptr<Listener> listener = OpenListener();
    // With one listener open there is exactly one socket file, and the raw datagrams are sent to
    // that file.
    ASSERT_EQ(SocketFiles().size(), 1u);
    const stdfs::path socket = SocketFiles().front();
    // A plain datagram socket bypasses Encode, so bytes that no Send would produce still reach the
    // listener.
    const int sender = plat::unixsock::DatagramSocket();
    ASSERT_GE(sender, 0);

    std::vector<Malformed> cases = MalformedCases();
    // Added only here, where the datagram travels through the socket rather than straight into
    // Decode.
    cases.push_back({"larger than any broadcast", [](Bytes& b) { b.resize(60000, 0x41); }});
    const Bytes valid = Encode(InterfaceArrival());
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = valid;
        c.bend(bytes);
        ASSERT_EQ(plat::unixsock::SendDatagram(sender, socket, bytes.data(), bytes.size()), 0);
        // Uses the bent size as the unit mask, so each follow-up broadcast differs and a leftover
        // from an earlier case cannot pass.
        const Broadcast next = VolumeRemoval(static_cast<plat::DWORD>(bytes.size()));
        ASSERT_EQ(plat::notify::Send(next), plat::ERROR_SUCCESS);
        EXPECT_EQ(NextWithin(*listener), Describe(next));
        // Nothing else may be queued: the malformed datagram was dropped, not delivered in some
        // decoded form.
        EXPECT_EQ(Pending(*listener), "none");
    }
    close(sender);
}

TEST(NotifyListenerTest, ABroadcastFromAnotherProcessReachesEveryListener) {
    TempMachine machine;
    // Both listeners exist before the fork, so the child's Send finds both sockets.
    const std::unique_ptr<Listener> first = OpenListener();
    const std::unique_ptr<Listener> second = OpenListener();
    const pid_t child = Spawn([] {
        const bool sent = plat::notify::Send(InterfaceArrival()) == plat::ERROR_SUCCESS &&
                          plat::notify::Send(SessionLogon(2)) == plat::ERROR_SUCCESS;
        return sent ? 0 : 1;
    });
    // Waiting for the child's exit means both sends are done before reading; each listener must
    // yield them in send order.
    ASSERT_EQ(ExitCodeOf(child), 0);
    for (Listener* listener : {first.get(), second.get()}) {
        EXPECT_EQ(NextWithin(*listener), Describe(InterfaceArrival()));
        EXPECT_EQ(NextWithin(*listener), Describe(SessionLogon(2)));
        EXPECT_EQ(Pending(*listener), "none");
    }
}

TEST(NotifyListenerTest, SendingWithNobodyListeningSucceeds) {
    TempMachine machine;
    EXPECT_EQ(plat::notify::Send(SessionLogon(1)), plat::ERROR_SUCCESS);
}

TEST(NotifyListenerTest, TheSocketOfAProcessThatDiedIsDroppedByTheNextSend) {
    TempMachine machine;
    const std::unique_ptr<Listener> alive = OpenListener();
    // The child binds a listener and dies without closing it: its socket file stays behind.
    const pid_t child = Spawn([] {
        WinError error;
        // release() keeps the Listener's destructor from running, so its socket file outlives the
        // process.
        return Listener::Open(error).release() ? 0 : 1;
    });
    ASSERT_EQ(ExitCodeOf(child), 0);
    ASSERT_EQ(SocketFiles().size(), 2u);

    // Afterwards only one socket file is left, yet the live listener still gets the broadcast.
    EXPECT_EQ(plat::notify::Send(VolumeRemoval(4)), plat::ERROR_SUCCESS);
    EXPECT_EQ(SocketFiles().size(), 1u);
    EXPECT_EQ(NextWithin(*alive), Describe(VolumeRemoval(4)));
}

TEST(NotifyListenerTest, ClosingRemovesTheSocketButAForkedCopyLeavesTheParentsAlone) {
    TempMachine machine;
    std::unique_ptr<Listener> listener = OpenListener();
    const pid_t child = Spawn([&] {
        listener.reset();  // the child's copy of the parent's listener
        return 0;
    });
    ASSERT_EQ(ExitCodeOf(child), 0);
    // The file survives the child's reset, and the parent's listener still receives.
    ASSERT_EQ(SocketFiles().size(), 1u);
    ASSERT_EQ(plat::notify::Send(SessionLogon(5)), plat::ERROR_SUCCESS);
    EXPECT_EQ(NextWithin(*listener), Describe(SessionLogon(5)));

    listener.reset();
    // Only the parent's own close removes the file.
    EXPECT_TRUE(SocketFiles().empty());
}

TEST(NotifyListenerTest, AListenerThatStopsReadingDoesNotKeepTheBroadcastFromTheOthers) {
    TempMachine machine;
    const std::unique_ptr<Listener> stalled = OpenListener();
    const std::unique_ptr<Listener> reading = OpenListener();
    // Sends until the stalled listener's queue is full; the reading one gets every broadcast.
    WinError result = plat::ERROR_SUCCESS;
    int sent = 0;
    // 5000 bounds the loop in case no queue ever fills; stopping there leaves result at
    // ERROR_SUCCESS, and the expectation below then fails.
    while (result == plat::ERROR_SUCCESS && sent < 5000) {
        result = plat::notify::Send(VolumeRemoval(static_cast<plat::DWORD>(sent)));
        // Checked after every send, including the one that timed out, so the reading listener got
        // that broadcast too.
        EXPECT_EQ(Pending(*reading), Describe(VolumeRemoval(static_cast<plat::DWORD>(sent))));
        ++sent;
    }
    EXPECT_EQ(result, plat::ERROR_TIMEOUT);
    // The stalled listener still has what it was given, in order.
    EXPECT_EQ(Pending(*stalled), Describe(VolumeRemoval(0)));
}

}  // namespace
