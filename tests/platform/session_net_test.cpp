// Sessions, computer name and network adapters as the default workstation presents them, and
// how the readers follow changes of the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/model/model.h"
#include "platform/model/model_tables.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "platform/text.h"
#include "support/model_edit.h"
#include "support/temp_machine.h"

using namespace plat;

namespace {

constexpr char kEthernet[] = "{6A1E2C4B-3F5D-4E8A-9B7C-0D1E2F3A4B5C}";
constexpr char kWifi[] = "{B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E}";
// Registry path under LocalMachine whose ComputerName value GetComputerNameNetBios reads, as the
// test that rewrites and then deletes that value shows.
constexpr char16_t kComputerNameKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

// Each test gets its own TempMachine, so model edits made by one test are not seen by the next.
class SessionNetTest : public ::testing::Test {
protected:
    // A failing GetAdapters is recorded as a test failure, but the vector is still returned, so
    // the caller's own checks run and report what is missing.
    static std::vector<net::AdapterInfo> Adapters() {
        std::vector<net::AdapterInfo> adapters;
        EXPECT_EQ(net::GetAdapters(adapters), ERROR_SUCCESS);
        return adapters;
    }

    // Looks an adapter up by adapterName so the check does not depend on list order. A missing
    // name throws, so a test can never read a reference to an adapter that is not there.
    static const net::AdapterInfo& Named(const std::vector<net::AdapterInfo>& adapters,
                                         const std::string& name) {
        const auto it = std::find_if(adapters.begin(), adapters.end(),
                                     [&](const auto& a) { return a.adapterName == name; });
        if (it == adapters.end()) throw std::runtime_error("no adapter " + name);
        return *it;
    }

    TempMachine machine_;
};

TEST_F(SessionNetTest, TheDefaultWorkstationHasTheServicesSessionAndTheOperatorAtTheConsole) {
    std::vector<session::SessionInfo> sessions;
    // The default model has exactly two sessions in ascending id order: 0 is the disconnected
    // Services session and 1 is the active Console.
    ASSERT_EQ(session::EnumerateSessions(sessions), ERROR_SUCCESS);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].sessionId, 0u);
    EXPECT_EQ(sessions[0].winStationName, u"Services");
    EXPECT_EQ(sessions[0].state, session::WTSDisconnected);
    EXPECT_EQ(sessions[1].sessionId, 1u);
    EXPECT_EQ(sessions[1].winStationName, u"Console");
    EXPECT_EQ(sessions[1].state, session::WTSActive);

    // Expected user per session. Session 0 has no user, so QueryUserName must write the empty
    // string.
    const struct {
        DWORD id;
        const char16_t* user;
    } users[] = {{0, u""}, {1, u"operator"}};
    for (const auto& expected : users) {
        SCOPED_TRACE(expected.id);
        // The outputs are seeded with 99 and "stale", so the checks prove that both queries
        // overwrite them instead of leaving them untouched.
        std::uint16_t protocol = 99;
        EXPECT_EQ(session::QueryClientProtocolType(expected.id, protocol), ERROR_SUCCESS);
        // Both default sessions report protocol 0. The model test below shows that a session
        // stored with 2 reports 2.
        EXPECT_EQ(protocol, 0);
        std::u16string user = u"stale";
        EXPECT_EQ(session::QueryUserName(expected.id, user), ERROR_SUCCESS);
        EXPECT_EQ(user, expected.user);
    }
}

TEST_F(SessionNetTest, QueriesOfASessionThatDoesNotExistFail) {
    std::uint16_t protocol = 0;
    // Id 7 is not in the default model, so both queries fail with ERROR_FILE_NOT_FOUND and do not
    // return empty values.
    EXPECT_EQ(session::QueryClientProtocolType(7, protocol), ERROR_FILE_NOT_FOUND);
    std::u16string user;
    EXPECT_EQ(session::QueryUserName(7, user), ERROR_FILE_NOT_FOUND);
}

TEST_F(SessionNetTest, SessionsFollowTheModelInIdOrder) {
    // Both rows are put inside one WithDb call. The first nonzero error returned by the lambda
    // stops it and becomes the result.
    ASSERT_EQ(model::WithDb(
                  true,
                  [](sqlite3* db) {
                      // Session 3 is new, with protocol 2 and user bob. The second put replaces
                      // the existing session 1 (now connected, no user) instead of adding a row,
                      // as the count of three shows.
                      if (WinError e =
                              model::PutSession(db, {3, "RDP-Tcp#0", session::WTSActive, 2, "bob"}))
                          return e;
                      return model::PutSession(db, {1, "Console", session::WTSConnected, 0, ""});
                  }),
              ERROR_SUCCESS);
    std::vector<session::SessionInfo> sessions;
    ASSERT_EQ(session::EnumerateSessions(sessions), ERROR_SUCCESS);
    // The three sessions are 0 (untouched), 1 (replaced) and 3 (new). Session 3 was put first but
    // sits last, so the list is sorted by id, not by insertion order.
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[1].state, session::WTSConnected);
    EXPECT_EQ(sessions[2].sessionId, 3u);
    EXPECT_EQ(sessions[2].winStationName, u"RDP-Tcp#0");
    std::uint16_t protocol = 0;
    EXPECT_EQ(session::QueryClientProtocolType(3, protocol), ERROR_SUCCESS);
    EXPECT_EQ(protocol, 2);
    std::u16string user;
    // Session 1 was put with an empty user, so the console's former operator name is gone.
    EXPECT_EQ(session::QueryUserName(1, user), ERROR_SUCCESS);
    EXPECT_EQ(user, u"");
}

TEST_F(SessionNetTest, ComputerNameReportsTheSizeNeededWhenTheBufferIsTooSmall) {
    // A 15-character name needs a capacity of 16, counting the terminator. On success size becomes
    // 15 (no terminator); on ERROR_MORE_DATA it becomes 16.
    constexpr std::u16string_view kName = u"DESKTOP-7K3L9Q2";  // 15 characters
    // Each case gives the capacity passed in size, whether the buffer is null, the expected error
    // and the size afterwards. For example, capacity 15 is one short of 16, so the call fails with
    // size 16. A null buffer fails even with capacity 128.
    const struct {
        DWORD capacity;
        bool nullBuffer;
        WinError error;
        DWORD size;  // afterwards
    } cases[] = {
        {128, false, ERROR_SUCCESS, 15},  {16, false, ERROR_SUCCESS, 15},
        {15, false, ERROR_MORE_DATA, 16}, {1, false, ERROR_MORE_DATA, 16},
        {0, true, ERROR_MORE_DATA, 16},   {128, true, ERROR_MORE_DATA, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " null " << c.nullBuffer);
        // The buffer is filled with '#', so any write, even on a failing call, would show.
        std::u16string buffer(128, u'#');
        DWORD size = c.capacity;
        EXPECT_EQ(session::GetComputerNameNetBios(c.nullBuffer ? nullptr : buffer.data(), size),
                  c.error);
        EXPECT_EQ(size, c.size);
        if (c.error == ERROR_SUCCESS) {
            // On success the name and its terminator sit at the front; the rest of the buffer is
            // not checked.
            EXPECT_EQ(buffer.substr(0, kName.size() + 1), std::u16string(kName) + u'\0');
        } else {
            EXPECT_EQ(buffer, std::u16string(128, u'#')) << "a failed query writes nothing";
        }
    }
}

TEST_F(SessionNetTest, ComputerNameFollowsTheRegistryAndFailsWithoutIt) {
    reg::Key key;
    ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, kComputerNameKey, key), ERROR_SUCCESS);
    // 200 characters is far above the 15 of the default name. The read returns all of it, so no
    // shorter length limit applies to this value.
    const std::u16string longName(200, u'N');
    const auto data = reg::DataFromString(longName);
    ASSERT_EQ(
        key.SetValue(u"ComputerName", reg::REG_SZ, data.data(), static_cast<DWORD>(data.size())),
        ERROR_SUCCESS);
    // 201 characters hold the 200-character name plus its terminator.
    std::u16string buffer(201, u'\0');
    DWORD size = 201;
    EXPECT_EQ(session::GetComputerNameNetBios(buffer.data(), size), ERROR_SUCCESS);
    EXPECT_EQ(size, 200u);
    EXPECT_EQ(buffer.substr(0, 200), longName);

    // Once the value is deleted, the read fails with ERROR_FILE_NOT_FOUND instead of falling back
    // to a default name.
    ASSERT_EQ(key.DeleteValue(u"ComputerName"), ERROR_SUCCESS);
    size = 201;
    EXPECT_EQ(session::GetComputerNameNetBios(buffer.data(), size), ERROR_FILE_NOT_FOUND);
}

TEST_F(SessionNetTest, TheDefaultAdaptersAreListedByInterfaceIndexWirelessFirst) {
    const std::vector<net::AdapterInfo> adapters = Adapters();
    // Wi-Fi comes first because its interface index 7 is below the Ethernet's 12.
    ASSERT_EQ(adapters.size(), 2u);
    const net::AdapterInfo& wifi = adapters[0];
    EXPECT_EQ(wifi.adapterName, kWifi);
    EXPECT_EQ(wifi.description, "Intel(R) Wi-Fi 6 AX200 160MHz");
    EXPECT_EQ(wifi.address, (std::vector<std::uint8_t>{0x3c, 0xa9, 0xf4, 0x12, 0x8b, 0xc0}));
    EXPECT_EQ(wifi.index, 7u);
    EXPECT_EQ(wifi.type, net::IF_TYPE_IEEE80211);
    EXPECT_EQ(wifi.ipAddresses, std::vector<std::string>{"192.168.1.57"});
    const net::AdapterInfo& ethernet = adapters[1];
    EXPECT_EQ(ethernet.adapterName, kEthernet);
    EXPECT_EQ(ethernet.description, "Intel(R) Ethernet Connection (2) I219-V");
    EXPECT_EQ(ethernet.address, (std::vector<std::uint8_t>{0x04, 0xd4, 0xc4, 0x5a, 0x7e, 0x21}));
    EXPECT_EQ(ethernet.index, 12u);
    EXPECT_EQ(ethernet.type, net::IF_TYPE_ETHERNET_CSMACD);
    EXPECT_EQ(ethernet.ipAddresses, std::vector<std::string>{"192.168.1.23"});

    // GetInterfaces yields its rows in the same order as GetAdapters, matched by index and type.
    // Both default interfaces are operational.
    std::vector<net::InterfaceRow> rows;
    ASSERT_EQ(net::GetInterfaces(rows), ERROR_SUCCESS);
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].index, adapters[i].index);
        EXPECT_EQ(rows[i].type, adapters[i].type);
        EXPECT_EQ(rows[i].operStatus, net::MIB_IF_OPER_STATUS_OPERATIONAL);
        // The interface row's description is UTF-16 text, so it is converted to UTF-8 before being
        // compared with the adapter's.
        EXPECT_EQ(text::ToUtf8(rows[i].description), adapters[i].description);
    }
}

// What tells a physical wired connection from the others: the connection key of each adapter.
TEST_F(SessionNetTest, EachAdapterHasItsMediaSubtypeAndDeviceInstanceInTheRegistry) {
    // Expected MediaSubType and PnpInstanceID of each adapter's Connection key. The instance ids
    // are the PCI node ids that the device tree walk in setup_test also finds.
    const struct {
        const char* name;
        DWORD mediaSubType;
        const char16_t* instance;
    } cases[] = {
        {kEthernet, net::kMediaSubTypeWired,
         u"PCI\\VEN_8086&DEV_15B8&SUBSYS_86721043&REV_00\\3&11583659&0&FE"},
        {kWifi, net::kMediaSubTypeWireless,
         u"PCI\\VEN_8086&DEV_2723&SUBSYS_00848086&REV_1A\\4&2F3C5D1&0&00E0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reg::Key key;
        // The key path is kNetworkClassKey, then the adapter name, then Connection.
        ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine,
                                 std::u16string(net::kNetworkClassKey) + u"\\" +
                                     text::ToUtf16(c.name) + u"\\Connection",
                                 key),
                  ERROR_SUCCESS);
        reg::Value value;
        ASSERT_EQ(key.QueryValue(u"MediaSubType", value), ERROR_SUCCESS);
        EXPECT_EQ(value.type, reg::REG_DWORD);
        // A REG_DWORD is stored as four bytes, low byte first. The cast keeps only the low byte,
        // so this comparison holds only for subtype values below 256.
        EXPECT_EQ(value.data,
                  (std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.mediaSubType), 0, 0, 0}));
        ASSERT_EQ(key.QueryValue(u"PnpInstanceID", value), ERROR_SUCCESS);
        EXPECT_EQ(value.type, reg::REG_SZ);
        EXPECT_EQ(reg::StringFromData(value.data), c.instance);
    }
}

TEST_F(SessionNetTest, ADisconnectedAdapterReportsNoAddressAndADisconnectedInterface) {
    // The Ethernet goes down, and the Wi-Fi gets two IPv4 addresses, the first of them 0.0.0.0.
    ChangeAdapter(kEthernet,
                  [](model::AdapterRow& row) { row.operStatus = net::IF_OPER_STATUS_DOWN; });
    ChangeAdapter(kWifi, [](model::AdapterRow& row) { row.ipv4 = {"0.0.0.0", "10.1.2.3"}; });

    const std::vector<net::AdapterInfo> adapters = Adapters();
    EXPECT_EQ(Named(adapters, kEthernet).ipAddresses, std::vector<std::string>{"0.0.0.0"});
    EXPECT_EQ(Named(adapters, kWifi).ipAddresses,
              (std::vector<std::string>{"0.0.0.0", "10.1.2.3"}));
    std::vector<net::InterfaceRow> rows;
    ASSERT_EQ(net::GetInterfaces(rows), ERROR_SUCCESS);
    ASSERT_EQ(rows.size(), 2u);
    // rows[0] is the Wi-Fi (index 7) and rows[1] the Ethernet. IF_OPER_STATUS_DOWN in the model
    // reads as MIB_IF_OPER_STATUS_DISCONNECTED.
    EXPECT_EQ(rows[0].operStatus, net::MIB_IF_OPER_STATUS_OPERATIONAL);
    EXPECT_EQ(rows[1].operStatus, net::MIB_IF_OPER_STATUS_DISCONNECTED);

    ChangeAdapter(kEthernet, [](model::AdapterRow& row) {
        row.operStatus = net::IF_OPER_STATUS_UP;
        row.ipv4.clear();
    });
    EXPECT_EQ(Named(Adapters(), kEthernet).ipAddresses, std::vector<std::string>{"0.0.0.0"})
        << "an adapter without a configured address";
}

TEST_F(SessionNetTest, AnAdapterThatClashesWithAnotherIsRefusedAndTheOtherKept) {
    // Each case makes the Ethernet row clash with the Wi-Fi: the same interface index 7, or the
    // Wi-Fi's friendly name in other case. Refusing the second case shows that the name check
    // ignores case.
    const struct {
        const char* what;
        std::function<void(model::AdapterRow&)> change;
    } cases[] = {
        {"interface index of the Wi-Fi", [](model::AdapterRow& row) { row.ifIndex = 7; }},
        {"friendly name of the Wi-Fi in other case",
         [](model::AdapterRow& row) { row.friendlyName = "wi-fi"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const WinError e = model::WithDb(true, [&](sqlite3* db) {
            std::vector<model::AdapterRow> rows;
            if (WinError read = model::ReadAdapters(db, rows)) return read;
            // The second row read is taken as the Ethernet, matching the order GetAdapters shows.
            // at() throws if fewer than two rows come back.
            model::AdapterRow ethernet = rows.at(1);
            c.change(ethernet);
            return model::PutAdapter(db, ethernet);
        });
        // The clashing put is refused with ERROR_ALREADY_EXISTS.
        EXPECT_EQ(e, ERROR_ALREADY_EXISTS);
        // Both adapters are unchanged afterwards: the clash neither replaced the Ethernet nor
        // dropped the Wi-Fi. Each loop case relies on this to start from the same two rows.
        const std::vector<net::AdapterInfo> adapters = Adapters();
        ASSERT_EQ(adapters.size(), 2u);
        EXPECT_EQ(adapters[0].adapterName, kWifi);
        EXPECT_EQ(adapters[0].index, 7u);
        EXPECT_EQ(adapters[1].adapterName, kEthernet);
        EXPECT_EQ(adapters[1].index, 12u);
    }
}

}  // namespace
