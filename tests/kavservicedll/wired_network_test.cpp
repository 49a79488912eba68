/*
 * Checks which machine states make HasWiredNetworkConnection report a wired link. Each case starts
 * from a fresh TempMachine whose default workstation has a Wi-Fi and an Ethernet adapter, both up.
 * The case then changes one thing, either in the model's adapter rows or in the registry
 * Connection key under the network class key named after that adapter. The helpers find the
 * adapter by its interface type.
 */
#include "kavservicedll/core/WiredNetwork.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/model/model.h"
#include "platform/model/model_tables.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/temp_machine.h"

namespace {

using plat::DWORD;
namespace net = plat::net;
namespace reg = plat::reg;

// Changes the adapter of the default workstation whose interface type is `ifType`.
void ChangeAdapter(DWORD ifType, const std::function<void(plat::model::AdapterRow&)>& change) {
    // The change and the write happen on the first row of the given type only. If no row matches,
    // the callback returns ERROR_FILE_NOT_FOUND, so the assertion fails instead of the case
    // silently testing an unchanged machine.
    const plat::WinError error = plat::model::WithDb(true, [&](sqlite3* db) {
        std::vector<plat::model::AdapterRow> rows;
        if (plat::WinError e = plat::model::ReadAdapters(db, rows)) return e;
        for (plat::model::AdapterRow& row : rows) {
            if (row.ifType != ifType) continue;
            change(row);
            return plat::model::PutAdapter(db, row);
        }
        return plat::ERROR_FILE_NOT_FOUND;
    });
    ASSERT_EQ(error, plat::ERROR_SUCCESS);
}

// The Connection key of that adapter.
reg::Key ConnectionKey(DWORD ifType) {
    std::vector<plat::model::AdapterRow> rows;
    EXPECT_EQ(plat::model::WithDb(false,
                                  [&](sqlite3* db) { return plat::model::ReadAdapters(db, rows); }),
              plat::ERROR_SUCCESS);
    // If two rows share the type, the last one's name wins.
    std::string name;
    for (const plat::model::AdapterRow& row : rows)
        if (row.ifType == ifType) name = row.name;
    reg::Key key;
    EXPECT_EQ(reg::Key::Open(reg::Hive::LocalMachine,
                             std::u16string(net::kNetworkClassKey) + u"\\" +
                                 plat::text::ToUtf16(name) + u"\\Connection",
                             key),
              plat::ERROR_SUCCESS);
    // The lookup uses EXPECT_EQ, not ASSERT_EQ, because gtest's ASSERT macros can only be used in
    // functions that return void.
    return key;
}

void SetInstanceId(DWORD ifType, std::u16string_view id) {
    // The string becomes raw REG_SZ bytes, and their count is the size handed to SetValue.
    const auto data = reg::DataFromString(id);
    ASSERT_EQ(ConnectionKey(ifType).SetValue(u"PnpInstanceID", reg::REG_SZ, data.data(),
                                             static_cast<DWORD>(data.size())),
              plat::ERROR_SUCCESS);
}

void SetMediaSubType(DWORD ifType, DWORD value) {
    ASSERT_EQ(ConnectionKey(ifType).SetValue(u"MediaSubType", reg::REG_DWORD, &value, sizeof value),
              plat::ERROR_SUCCESS);
}

constexpr DWORD kEthernet = net::IF_TYPE_ETHERNET_CSMACD;
constexpr DWORD kWifi = net::IF_TYPE_IEEE80211;

void Unplug(DWORD ifType) {
    // Only the operational status changes; the row's type and name stay, so the registry key is
    // still found.
    ChangeAdapter(ifType, [](auto& row) { row.operStatus = net::IF_OPER_STATUS_DOWN; });
}

TEST(WiredNetworkTest, OnlyAnOperationalPhysicalWiredAdapterCounts) {
    const struct {
        const char* name;
        std::function<void()> change;
        bool wired;
    } cases[] = {
        {"the default workstation: Wi-Fi and a wired adapter, both up", [] {}, true},
        {"cable pulled", [] { Unplug(kEthernet); }, false},
        {"interface not Ethernet",
         [] { ChangeAdapter(kEthernet, [](auto& row) { row.ifType = 71; }); }, false},
        {"Ethernet interface of a wireless medium", [] { SetMediaSubType(kEthernet, 2); }, false},
        {"media subtype missing counts as wired",
         [] { ConnectionKey(kEthernet).DeleteValue(u"MediaSubType"); }, true},
        {"virtual adapter", [] { SetInstanceId(kEthernet, u"ROOT\\NET\\0000"); }, false},
        {"virtual adapter, lower case", [] { SetInstanceId(kEthernet, u"root\\net\\0001"); },
         false},
        {"ROOT without the backslash is no virtual prefix",
         [] { SetInstanceId(kEthernet, u"ROOTHUB\\VID_1&PID_2\\3"); }, true},
        {"empty instance id", [] { SetInstanceId(kEthernet, u""); }, false},
        {"instance id missing", [] { ConnectionKey(kEthernet).DeleteValue(u"PnpInstanceID"); },
         false},
        {"connection key missing", [] { ConnectionKey(kEthernet).DeleteTree(u""); }, false},
        {"259-character instance id",
         [] { SetInstanceId(kEthernet, u"PCI\\" + std::u16string(255, u'A')); }, true},
        {"260-character instance id does not fit the buffer",
         [] { SetInstanceId(kEthernet, u"PCI\\" + std::u16string(256, u'A')); }, false},
        {"a Wi-Fi adapter whose key says wired",
         [] {
             // With Ethernet down, the only adapter left up is Wi-Fi. Giving its key MediaSubType
             // 1 must still not count, because the interface type is checked too.
             Unplug(kEthernet);
             SetMediaSubType(kWifi, 1);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own machine, so one case's registry or model edits never reach the
        // next.
        TempMachine machine;
        c.change();
        EXPECT_EQ(HasWiredNetworkConnection(), c.wired);
    }
}

}  // namespace
