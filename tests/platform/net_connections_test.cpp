// Network adapters plugged into the model get the connection key Windows keeps for every adapter
// (its medium and the instance id of its node), found the way readers find it: by searching the
// adapters' keys for the instance id. The key comes and goes in the plug's transaction.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "platform/guid.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/sim/device_sim.h"
#include "platform/text.h"
#include "support/devices.h"
#include "support/temp_machine.h"

using namespace plat;

namespace {

struct Connection {
    std::string adapter;  // the key's name
    DWORD mediaSubType = 0;
};

std::string Folded(const std::string& id) {
    return text::FoldCaseUtf8(id);
}

// Every adapter's connection, by the instance id it names (case folded).
std::map<std::string, Connection> Connections() {
    std::map<std::string, Connection> found;
    reg::Key network;
    if (reg::Key::Open(reg::Hive::LocalMachine, net::kNetworkClassKey, network)) return found;
    std::vector<std::u16string> adapters;
    EXPECT_EQ(network.SubKeys(adapters), ERROR_SUCCESS);
    for (const std::u16string& adapter : adapters) {
        reg::Key connection;
        if (reg::Key::Open(
                reg::Hive::LocalMachine,
                std::u16string(net::kNetworkClassKey) + u"\\" + adapter + u"\\Connection",
                connection))
            continue;
        reg::Value id, medium;
        EXPECT_EQ(connection.QueryValue(u"PnpInstanceID", id), ERROR_SUCCESS);
        EXPECT_EQ(id.type, reg::REG_SZ);
        Connection entry{text::ToUtf8(adapter)};
        if (connection.QueryValue(u"MediaSubType", medium) == ERROR_SUCCESS) {
            EXPECT_EQ(medium.type, reg::REG_DWORD);
            EXPECT_EQ(medium.data.size(), sizeof(DWORD));
            std::memcpy(&entry.mediaSubType, medium.data.data(), sizeof(DWORD));
        }
        found[Folded(text::ToUtf8(reg::StringFromData(id.data)))] = entry;
    }
    return found;
}

struct AdapterCase {
    const char* templateName;
    // The instance id of the adapter node, or the part of it before its per-plug ending.
    const char* adapterId;
    DWORD mediaSubType;
};

class PluggedAdapterTest : public ::testing::TestWithParam<AdapterCase> {
protected:
    TempMachine machine_;
};

TEST_P(PluggedAdapterTest, PlugWritesItsConnectionKeyAndUnplugRemovesIt) {
    const AdapterCase& c = GetParam();
    const auto before = Connections();
    ASSERT_EQ(before.size(), 2u) << "the built-in wired and wireless adapters";
    const devices::Change plugged = PlugTemplate(c.templateName);
    ASSERT_FALSE(plugged.instanceId.empty());

    const auto during = Connections();
    ASSERT_EQ(during.size(), before.size() + 1);
    std::string named;
    Connection added;
    for (const auto& [id, connection] : during) {
        if (before.count(id)) continue;
        named = id;
        added = connection;
    }
    EXPECT_EQ(named.rfind(Folded(c.adapterId), 0), 0u) << named;
    EXPECT_EQ(added.mediaSubType, c.mediaSubType);
    GUID adapterGuid;
    EXPECT_TRUE(GuidFromString(text::ToUtf16(added.adapter), adapterGuid)) << added.adapter;

    devices::Change unplugged;
    std::string message;
    ASSERT_EQ(devices::Unplug(plugged.instanceId, unplugged, message), ERROR_SUCCESS) << message;
    const auto after = Connections();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_FALSE(after.count(named));
    for (const auto& [id, connection] : before) EXPECT_EQ(after.at(id).adapter, connection.adapter);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, PluggedAdapterTest,
    ::testing::Values(
        AdapterCase{"wifi-usb", "USB\\VID_2357&PID_0120\\00E04C0001", net::kMediaSubTypeWireless},
        AdapterCase{"wifi-pcie", "PCI\\VEN_8086&DEV_2526&SUBSYS_00148086&REV_29\\4&1B8E9F3A&0&00E8",
                    net::kMediaSubTypeWireless},
        // The network function of a composite device, not the device itself.
        AdapterCase{"usb-network-adapter", "USB\\VID_18D1&PID_4EE3&MI_00\\7&",
                    net::kMediaSubTypeWired},
        AdapterCase{"reject-virtual-net", "ROOT\\NET\\0000", net::kMediaSubTypeWired}),
    [](const auto& info) {
        std::string name = info.param.templateName;
        std::erase(name, '-');
        return name;
    });

TEST(NetConnectionsTest, FailedPlugLeavesNoConnectionKeyBehind) {
    TempMachine machine;
    const auto before = Connections();
    // The adapter's key is written before its child turns out to be taken by the keyboard.
    std::string json = TemplateText("wifi-usb");
    const std::string last = "\"interfaces\": [";
    json.insert(json.find(last),
                R"("children": [{"instanceId": "ACPI\\PNP0303\\4&1BD7F811&0", "class": "Keyboard",
                  "classGuid": "{4D36E96B-E325-11CE-BFC1-08002BE10318}",
                  "description": "Standard PS/2 Keyboard"}], )");
    devices::DeviceTemplate device;
    std::string message;
    ASSERT_TRUE(devices::ParseTemplate(json, "test", device, message)) << message;
    devices::Change change;
    EXPECT_EQ(devices::Plug(device, {}, change, message), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Connections().size(), before.size());
    EXPECT_FALSE(Connections().count(Folded("USB\\VID_2357&PID_0120\\00E04C0001")));
}

}  // namespace
